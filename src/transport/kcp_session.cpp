/*
 * Runs a single KCP conversation. The protocol state lives in KcpSessionRules, while the driver
 * supplies the clock, the flush timer, the socket and the coroutines. Received batches, writes and
 * timer ticks go into the rules, and afterEngine then sends what they queued, brings the timer
 * forward if needed and wakes waiting readers and writers. A session without an owner reads and
 * closes its own socket; one with an owner is fed by the listener and shares its socket.
 * KcpSession is the user's handle, and destroying it shuts the driver down.
 */
#include "transport/kcp_session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "crypto/random.h"
#include "net/resolver.h"
#include "transport/kcp_session_driver.h"
#include "transport/socket_buffers.h"
#include "util/errors.h"
#include "util/stats.h"

namespace qel {
namespace detail {

namespace {

using asio::ip::udp;
// Delivers the error code as a value instead of an exception; a cancelled timer is an ordinary
// event in the flush loop.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

std::shared_ptr<KcpSessionDriver> KcpSessionDriver::create(asio::any_io_executor executor,
                                                           DatagramSocketPtr socket, udp::endpoint remote,
                                                           std::uint32_t conv, DatagramCipherPtr cipher, int dataShards,
                                                           int parityShards, std::shared_ptr<SessionOwner> owner) {
    // The rules check the conversation's parameters, and a null result means they refused them.
    // The last argument tells them whether a listener owns the session.
    auto rules = KcpSessionRules::create(conv, cipher, dataShards, parityShards, owner != nullptr);
    if (!rules) return nullptr;
    return std::shared_ptr<KcpSessionDriver>(new KcpSessionDriver(std::move(executor), std::move(socket), remote,
                                                                  std::move(rules), std::move(cipher), std::move(owner)));
}

KcpSessionDriver::KcpSessionDriver(asio::any_io_executor executor, DatagramSocketPtr socket, udp::endpoint remote,
                                   std::unique_ptr<KcpSessionRules> rules, DatagramCipherPtr cipher,
                                   std::shared_ptr<SessionOwner> owner)
    : executor_(std::move(executor)),
      socket_(std::move(socket)),
      remote_(remote),
      rules_(std::move(rules)),
      cipher_(std::move(cipher)),
      owner_(std::move(owner)),
      flushTimer_(executor_) {}

// Publishes whatever was counted since the last call, so the totals do not lose a session's final
// events.
KcpSessionDriver::~KcpSessionDriver() { addCounts(); }

// Each loop holds a shared_ptr to the driver, so after start the object lives until its loops have
// ended; dropping the handle is not enough without close. With an owner no receive loop runs, as
// two readers on the shared socket would take each other's datagrams.
void KcpSessionDriver::start() {
    asio::co_spawn(executor_, flushLoop(shared_from_this()), asio::detached);
    if (!owner_) asio::co_spawn(executor_, receiveLoop(shared_from_this()), asio::detached);
}

udp::endpoint KcpSessionDriver::localEndpoint() const {
    std::error_code ec;
    auto ep = socket_->localEndpoint(ec);
    return ec ? udp::endpoint() : ep;
}

namespace {
// The origin of the KCP clock: segment timestamps count milliseconds since
// the process started.
const Clock::time_point kProcessStart = Clock::now();
}  // namespace

// Callers take the time once per step and pass it along, so that all the work of a step sees the
// same moment.
SessionTime KcpSessionDriver::now() { return SessionTime{Clock::now(), kProcessStart}; }

// ---------------------------------------------------------------------------------
// Background work

asio::awaitable<void> KcpSessionDriver::flushLoop(std::shared_ptr<KcpSessionDriver> self) {
    while (!self->rules_->closed()) {
        const SessionTime t = now();
        const auto tick = self->rules_->tick(t);
        // No time is passed, which skips the check for a late timer: the timer is set afresh just
        // below.
        self->afterEngine(tick.wakes);
        self->growBuffers(t);
        // An idle engine sleeps long; whatever gives it work earlier (a write,
        // an input) wakes this timer (afterEngine).
        const std::int64_t nextInUs = tick.nextInUs;
        // Rounded up to whole milliseconds, so the noted time is not earlier than the real one:
        // 1500 microseconds count as 2 ms, and 1000 as 1 ms.
        self->armedAtMs_ = t.kcpMs() + static_cast<std::uint32_t>((nextInUs + 999) / 1000);
        // A sleep within one millisecond of the idle check interval counts as idle; afterEngine
        // uses this to decide whether the timer may be too late.
        self->armedIdle_ = nextInUs >= (std::int64_t{kcpimpl::idleCheckMs} - 1) * 1000;
        self->timerArmed_ = true;
        self->flushTimer_.expires_after(std::chrono::microseconds(nextInUs));
        // Expiry and cancellation lead to the same next step, so the code is ignored: the loop
        // condition notices a close, and otherwise a new tick plans the next sleep.
        auto [ec] = co_await self->flushTimer_.async_wait(asTuple);
        (void)ec;
        self->timerArmed_ = false;
    }
}

asio::awaitable<void> KcpSessionDriver::receiveLoop(std::shared_ptr<KcpSessionDriver> self) {
    auto stopped = [self] { return self->rules_->closed(); };
    auto onBatch = [self](std::span<ReceivedDatagram> datagrams) {
        const SessionTime t = now();
        self->rules_->beginInput();
        for (auto& d : datagrams) {
            // Only the server's address, checked before any decryption.
            if (d.truncated || d.from != self->remote_) {
                // Truncation is tested first, so a cut datagram from a foreign address counts as
                // malformed, not as one without a session.
                stats::countDrop(d.truncated ? stats::DatagramDrop::malformed : stats::DatagramDrop::noSession);
                continue;
            }
            // Feeds the arrival rate that growBuffers measures.
            self->receivedSince_ += d.bytes.size();
            self->rules_->inputDatagram(d.bytes, t);
        }
        // Run once for the whole batch. The time is passed because the flush timer may be asleep
        // and the new input may call for work sooner.
        self->afterEngine(self->rules_->endInput(t), &t);
    };
    auto onError = [self](std::error_code ec) { self->failReceive(ec); };
    auto loop = receiveDatagrams(self->socket_, std::move(stopped), std::move(onBatch), std::move(onError));
    co_await std::move(loop);
}

void KcpSessionDriver::beginInput() { rules_->beginInput(); }

void KcpSessionDriver::inputPlaintext(std::span<const std::uint8_t> plaintext, const SessionTime& t) {
    // The listener has already removed the sealing, so its overhead is added back to measure bytes
    // on the wire, as receiveLoop does.
    receivedSince_ += plaintext.size() + kDatagramOverhead;
    rules_->inputPlaintext(plaintext, t);
}

void KcpSessionDriver::endInput(const SessionTime& t) {
    const Wakes wakes = rules_->endInput(t);
    // The session may have been closed during the batch, for instance when a later datagram in it
    // opened a conversation that replaced this one. Then nothing may be sent or timed, but the
    // counts are still taken.
    if (!rules_->closed()) afterEngine(wakes, &t);
    addCounts();
}

// Does not shut the session down; waiting operations wake and ask the rules again.
void KcpSessionDriver::failReceive(std::error_code ec) { wake(rules_->failReceive(ec)); }

void KcpSessionDriver::countReceived(std::size_t bytes) { rules_->countReceived(bytes); }

void KcpSessionDriver::markAuthenticated() {
    if (!rules_->markAuthenticated()) return;
    // The listener may now close an older session at the same address.
    if (owner_) owner_->sessionAuthenticated(remote_, this);
    // Output held back by the allowance can go out now, without waiting for another arrival.
    pump();
}

// Sends queued datagrams until the queue is empty, the allowance is used up or the socket takes no
// more. At most one wait for writability is outstanding, marked by sendWaiting_, and its handler
// resumes the sending; after a send error nothing more is tried.
void KcpSessionDriver::pump() {
    SendQueue& queue = rules_->sendQueue();
    if (sendWaiting_ || queue.empty() || rules_->sendError()) return;
    std::error_code ec;
    if (auto allowed = rules_->sendAllowance()) {
        // Before validation: only what the allowance covers; the rest waits for
        // more from the peer (each arrival pumps again).
        std::size_t allowance = *allowed;
        const bool emptied = drainSendQueue(queue, *socket_, remote_, ec, &allowance);
        // drainSendQueue lowers allowance by what it sent. With 1200 allowed and two datagrams of
        // 500 gone, 200 remain and 1000 are counted.
        rules_->countSent(*allowed - allowance);
        // In that example a third datagram of 500 exceeds the 200 left. The allowance is the
        // obstacle, not the socket, so waiting for writability would only wake the session for
        // nothing. Falling through means a send error or a full socket.
        if (emptied || (!ec && queue.frontSize() > allowance)) return;
    } else if (drainSendQueue(queue, *socket_, remote_, ec)) {
        return;
    }
    if (ec) {
        wake(rules_->failSend(ec));
        return;
    }
    sendWaiting_ = true;
    // The handler holds the session weakly, so a wait pending on a listener's socket does not
    // prolong the life of a finished session. The wait's own error is not examined; the next drain
    // meets the state of the socket itself.
    socket_->asyncWait(asio::socket_base::wait_write, [weak = weak_from_this()](std::error_code) {
        auto self = weak.lock();
        if (!self) return;
        self->sendWaiting_ = false;
        if (!self->rules_->closed()) self->pump();
    });
}

// Moves the counts gathered by the rules into the process-wide statistics. The tests for zero
// spare the shared counters needless updates, as this runs after nearly every operation.
void KcpSessionDriver::addCounts() {
    const SessionCounts c = rules_->takeCounts();
    auto& counters = stats::counters();
    if (c.retransmissions > 0) stats::add(counters.kcpRetransmissions, c.retransmissions);
    if (c.tailProbes > 0) stats::add(counters.kcpTailProbes, c.tailProbes);
    if (c.loneCopies > 0) stats::add(counters.kcpLoneCopies, c.loneCopies);
    if (c.recovered > 0) stats::add(counters.fecShardsRecovered, c.recovered);
    if (c.forged > 0) stats::add(counters.datagramsDropped, stats::DatagramDrop::authentication, c.forged);
    if (c.malformed > 0) stats::add(counters.datagramsDropped, stats::DatagramDrop::malformed, c.malformed);
}

// Wakes are hints, not grants: each woken coroutine asks the rules again and goes back to waiting
// if it still cannot proceed.
void KcpSessionDriver::wake(Wakes wakes) {
    addCounts();
    if (wakes.readable) readable_.notifyAll();
    if (wakes.writable) writable_.notifyAll();
    if (wakes.turn) turnFreed_.notifyAll();
}

void KcpSessionDriver::afterEngine(Wakes wakes, const SessionTime* t) {
    pump();
    // The engine may have work sooner than the flush timer is set for (new
    // data to pace or to time after an idle spell, a loss to repair). Under
    // the fixed rules only an idle spell's long sleep can be too late, and a
    // timer due within a millisecond is never: those skip the engine's scan.
    const bool mayBeLate = t && timerArmed_ && !rules_->closed() && timeDiff(armedAtMs_, t->kcpMs()) > 1 &&
                           (adaptive_ || armedIdle_);
    // Compares the engine's next work with the time the timer is set for. At 4900 with the timer
    // at 5000, work due in 20 ms gives 4920 - 5000 = -80, so the timer is cancelled and the flush
    // loop ticks at once; work due in 100 ms gives 0 and the timer stays.
    if (mayBeLate && timeDiff(t->kcpMs() + static_cast<std::uint32_t>(rules_->nextTickInMs(*t)), armedAtMs_) < 0)
        flushTimer_.cancel();
    // Skipped once closed, since shutdown has set this session's share to 0 and it must stay
    // there.
    if (!rules_->closed()) srttShare_.update(rules_->smoothedRtt());
    wake(wakes);
}

// ---------------------------------------------------------------------------------
// The user's operations

asio::awaitable<std::pair<std::size_t, std::error_code>> KcpSessionDriver::read(std::span<std::uint8_t> into) {
    // The driver must survive the suspension below, even if the handle goes away in the meantime.
    auto self = shared_from_this();
    for (;;) {
        const Attempt a = rules_->read(into, now());
        addCounts();
        if (a.kind == Attempt::Kind::done) co_return std::pair{a.n, a.ec};
        // The wait ends on a notification or at the deadline, and the rules then decide which
        // result applies. The deadline is read anew in each round, so a changed one takes effect
        // after a wake.
        co_await readable_.wait(rules_->deadline());
    }
}

// Retries until the rules accept the write or fail it. The parts are views that are read again at
// each attempt, so the caller must keep both the list and the bytes in place until the coroutine
// completes.
asio::awaitable<std::pair<std::size_t, std::error_code>> KcpSessionDriver::write(
    std::span<const std::span<const std::uint8_t>> parts, std::size_t lastBufferFrom) {
    auto self = shared_from_this();
    // Declared outside the loop so that it belongs to the whole call, not to a single attempt.
    bool inTurn = false;
    for (;;) {
        const SessionTime t = now();
        const Attempt a = rules_->write(parts, inTurn, t, lastBufferFrom);
        if (a.kind == Attempt::Kind::done) {
            if (a.n > 0) {
                afterEngine(a.wakes, &t);  // the engine flushed what was written
            } else {
                wake(a.wakes);
            }
            co_return std::pair{a.n, a.ec};
        }
        // Two different obstacles: another writer is ahead of this one, or there is no room yet.
        // Waiting on the wrong event could miss the wake that matters.
        AsyncEvent& event = a.kind == Attempt::Kind::waitTurn ? turnFreed_ : writable_;
        co_await event.wait(rules_->deadline());
    }
}

// Waiting operations have to wake, or they would sleep on until the deadline they started with.
void KcpSessionDriver::setDeadline(Deadline when) { wake(rules_->setDeadline(when)); }

std::error_code KcpSessionDriver::close() { return shutdown(true); }

void KcpSessionDriver::closeByListener() { shutdown(false); }

// Ends the session once; a repeated call gets the error from the rules and changes nothing. The
// rules are closed first, so the loops, pump's handler and woken operations all find the session
// closed.
std::error_code KcpSessionDriver::shutdown(bool notifyOwner) {
    const auto closing = rules_->close(now());
    if (closing.ec) return closing.ec;
    // The last best-effort flush goes out as far as the socket takes it now.
    if (closing.drainLast && !sendWaiting_) {
        // The session is ending, so a send error no longer matters to anyone. If a wait for
        // writability is outstanding the socket was full a moment ago, and the attempt is skipped.
        std::error_code ignored;
        drainSendQueue(rules_->sendQueue(), *socket_, remote_, ignored);
    }
    // Discards what the socket did not take, as no later pump will send it.
    rules_->dropQueued();
    srttShare_.update(0);
    // Without this the flush loop would sleep out its timer and hold the driver until then.
    flushTimer_.cancel();
    wake(closing.wakes);
    std::error_code result;
    if (!owner_) {
        // Only a session without an owner closes the socket; the listener's still serves the other
        // sessions.
        socket_->close(result);
    } else if (notifyOwner) {
        // The listener drops its references to the session here, so whoever calls close must hold
        // one of its own for the duration, as the handle does. closeByListener skips the call
        // because the listener has already removed the session.
        owner_->sessionClosed(remote_, this);
    }
    // Breaks the ownership cycle between session and listener. It comes last because the branches
    // above still depend on owner_.
    owner_.reset();
    return result;
}

bool KcpSessionDriver::setMtu(int mtu) { return rules_->setMtu(mtu); }

void KcpSessionDriver::setNoDelay(int nodelay, int interval, int resend, int nc) {
    rules_->setNoDelay(nodelay, interval, resend, nc);
    flushTimer_.cancel();  // the flush loop plans its next step with the new interval
}

void KcpSessionDriver::setAckNoDelay(bool on) { rules_->setAckNoDelay(on); }

// New windows can make room for a writer that is waiting.
void KcpSessionDriver::setWindows(int sndwnd, int rcvwnd) { wake(rules_->setWindows(sndwnd, rcvwnd)); }

void KcpSessionDriver::setAdaptiveBuffers(SocketBuffers caps) {
    bufferCaps_ = caps;
    // Makes the next growBuffers call start a new measurement instead of using bytes counted
    // before the caps were set.
    ratesAtMs_ = 0;
}

// Socket buffers for what arrives, and what is sent, while the I/O thread is
// busy elsewhere: kBufferTimeMs at the session's rates (the pacing rate, the
// rate datagrams arrive at), grown in powers of two from the system's size
// up to the caps, and never shrunk. A shortfall is reported as for
// configured sizes.
void KcpSessionDriver::growBuffers(const SessionTime& t) {
    if (bufferCaps_.receive == 0 && bufferCaps_.send == 0) return;
    // The first call, or a clock that went back, only sets the starting point; without one there
    // is no span to compute a rate from.
    if (ratesAtMs_ == 0 || t.monoMs() < ratesAtMs_) {
        ratesAtMs_ = t.monoMs();
        receivedSince_ = 0;
        return;
    }
    const std::uint64_t elapsed = t.monoMs() - ratesAtMs_;
    // Too short a span gives a jumpy rate, so the bytes go on adding up until it is long enough.
    if (elapsed < kBufferRateSpanMs) return;
    // Bytes per second: 500000 bytes in 250 ms give 2000000.
    const std::uint64_t received = receivedSince_ * 1000 / elapsed;
    const std::uint64_t sent = rules_->stats().pacingRate;
    ratesAtMs_ = t.monoMs();
    receivedSince_ = 0;
    // Returns the new size for one direction, or 0 to leave it alone: when it has no cap, when the
    // present size covers the need, or when the cap is already reached.
    auto want = [](std::uint64_t rate, int cap, int asked) -> int {
        if (cap <= 0) return 0;
        const std::uint64_t need = rate * kBufferTimeMs / 1000;
        const auto have = static_cast<std::uint64_t>(std::max(asked, kMinAdaptiveBuffer));
        if (need <= have || have >= static_cast<std::uint64_t>(cap)) return 0;
        // Doubles until the need is covered, then applies the cap. Starting from 256 KB with a
        // need of 700 KB, it goes through 512 to 1024 KB, and a cap of 1000 KB makes it 1000.
        std::uint64_t size = have;
        while (size < need) size *= 2;
        return static_cast<int>(std::min<std::uint64_t>(size, static_cast<std::uint64_t>(cap)));
    };
    const SocketBuffers grow{want(received, bufferCaps_.receive, askedBuffers_.receive),
                             want(sent, bufferCaps_.send, askedBuffers_.send)};
    if (grow.receive == 0 && grow.send == 0) return;
    // Remembers the size requested, from which the next growth starts. A direction that did not
    // grow keeps its earlier value.
    if (grow.receive) askedBuffers_.receive = grow.receive;
    if (grow.send) askedBuffers_.send = grow.send;
    // For a session with an owner this is the listener's socket, shared with its other sessions.
    setSocketBuffers(*socket_, grow, owner_ ? SocketKind::serverListener : SocketKind::clientSession);
}

void KcpSessionDriver::setAdaptive(bool on, std::uint32_t sendCap) {
    // Also read by afterEngine, which in adaptive mode checks for a late timer outside idle spells
    // too.
    adaptive_ = on;
    wake(rules_->setAdaptive(on, sendCap));
    flushTimer_.cancel();  // the flush loop plans its next step by the new rules
}

}  // namespace detail

// ---------------------------------------------------------------------------------
// KcpSession

namespace {

using asio::ip::udp;

// An IPv4-mapped IPv6 address talks to an IPv4 server.
udp::endpoint normalise(udp::endpoint ep) {
    auto a = ep.address();
    // The receive loop compares each sender with the stored remote address, so that address must
    // have the form the IPv4 socket reports; a mapped one would never match.
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port());
    return ep;
}

}  // namespace

asio::awaitable<std::pair<std::unique_ptr<KcpSession>, std::error_code>> KcpSession::open(
    std::string address, DatagramCipherPtr cipher, int dataShards, int parityShards, SocketBuffers buffers,
    std::shared_ptr<DatagramNetwork> network, std::string dnsServer) {
    using Result = std::pair<std::unique_ptr<KcpSession>, std::error_code>;
    auto executor = co_await asio::this_coro::executor;
    auto [endpoints, rec] = co_await resolveUdp(std::move(address), std::move(dnsServer));
    if (rec) co_return Result{nullptr, rec};
    // Only the first resolved address is tried; there is no fallback to the others.
    const udp::endpoint remote = normalise(endpoints.front());

    auto [socket, ec] = network->openFor(executor, remote);
    if (ec) co_return Result{nullptr, ec};
    setSocketBuffers(*socket, buffers, SocketKind::clientSession);

    std::uint8_t convBytes[4];
    // The client picks the conversation id. A random one lets the server tell a new session from
    // an earlier one at the same address and port, where a repeated id would be routed to the old
    // session.
    osRandomBytes(convBytes);
    // The null owner makes this a client session: it runs its own receive loop and closes the
    // socket on shutdown.
    auto core = detail::KcpSessionDriver::create(executor, socket, remote, loadLe32(convBytes), std::move(cipher),
                                                 dataShards, parityShards, nullptr);
    // The rules refused the cipher or the shard counts. This shows only after the name was
    // resolved and the socket opened, so those errors are reported first.
    if (!core) co_return Result{nullptr, std::make_error_code(std::errc::invalid_argument)};
    core->start();
    co_return Result{std::make_unique<KcpSession>(std::move(core)), std::error_code{}};
}

KcpSession::KcpSession(std::shared_ptr<detail::KcpSessionDriver> core) : core_(std::move(core)) {}

KcpSession::~KcpSession() {
    // Needed even though the pointer is shared: the background loops hold the driver too, and end
    // only once it is closed.
    if (core_) core_->close();
}

asio::awaitable<std::pair<std::size_t, std::error_code>> KcpSession::read(std::span<std::uint8_t> into) {
    // Passes the driver's awaitable on without a coroutine of its own. The driver takes its
    // reference to itself only when the awaitable first runs, so the handle must still exist at
    // that point.
    return core_->read(into);
}

asio::awaitable<std::error_code> KcpSession::write(std::span<const std::uint8_t> bytes) {
    // The driver keeps only a view of this array, so it must stay in this frame until the write is
    // done; that is why the result is awaited here and not simply returned.
    std::span<const std::uint8_t> parts[1] = {bytes};
    auto [n, ec] = co_await core_->write(parts);
    (void)n;
    co_return ec;
}

asio::awaitable<std::error_code> KcpSession::writeGathered(std::span<const std::span<const std::uint8_t>> parts) {
    auto [n, ec] = co_await core_->write(parts);
    (void)n;
    co_return ec;
}

asio::awaitable<std::error_code> KcpSession::writeHeaded(std::span<const std::uint8_t> header,
                                                         std::span<const std::span<const std::uint8_t>> payload) {
    // The header a buffer of its own, the payload's parts one buffer after it;
    // the list lies in the coroutine's frame unless the payload has many parts.
    constexpr std::size_t kInlineParts = 8;
    std::array<std::span<const std::uint8_t>, kInlineParts> inlineParts;
    std::vector<std::span<const std::uint8_t>> manyParts;
    std::span<const std::span<const std::uint8_t>> parts;
    // The header needs one place of the eight: a payload of 7 parts fits exactly, while one of 8
    // makes 9 entries and goes to the vector.
    if (payload.size() < kInlineParts) {
        inlineParts[0] = header;
        std::ranges::copy(payload, inlineParts.begin() + 1);
        parts = std::span(inlineParts.data(), payload.size() + 1);
    } else {
        manyParts.reserve(payload.size() + 1);
        manyParts.push_back(header);
        manyParts.insert(manyParts.end(), payload.begin(), payload.end());
        parts = manyParts;
    }
    // The 1 is the index of the first payload part, from which the rest counts as one buffer.
    auto [n, ec] = co_await core_->write(parts, 1);
    (void)n;
    co_return ec;
}

asio::awaitable<std::pair<std::size_t, std::error_code>> KcpSession::writeBuffers(
    std::span<const std::span<const std::uint8_t>> parts) {
    // Unlike the other writes, this one also reports how many bytes were accepted, which matters
    // to a caller when an error ends the write.
    return core_->write(parts);
}

void KcpSession::setDeadline(Deadline when) { core_->setDeadline(when); }
std::error_code KcpSession::close() { return core_->close(); }
bool KcpSession::setMtu(int mtu) { return core_->setMtu(mtu); }
void KcpSession::setNoDelay(int nodelay, int interval, int resend, int nc) {
    core_->setNoDelay(nodelay, interval, resend, nc);
}
void KcpSession::setAckNoDelay(bool on) { core_->setAckNoDelay(on); }
void KcpSession::setWindows(int sndwnd, int rcvwnd) { core_->setWindows(sndwnd, rcvwnd); }
void KcpSession::setAdaptive(bool on, std::uint32_t sendCap) { core_->setAdaptive(on, sendCap); }
void KcpSession::setAdaptiveBuffers(SocketBuffers caps) { core_->setAdaptiveBuffers(caps); }
// For an accepted session this lifts the limit on bytes sent; the user calls it once the peer has
// passed the handshake.
void KcpSession::markAuthenticated() { core_->markAuthenticated(); }
std::uint32_t KcpSession::conv() const { return core_->conv(); }
udp::endpoint KcpSession::remoteEndpoint() const { return core_->remote(); }
udp::endpoint KcpSession::localEndpoint() const { return core_->localEndpoint(); }
std::size_t KcpSession::mss() const { return core_->mss(); }
KcpEngine::Stats KcpSession::stats() const { return core_->stats(); }

std::size_t KcpSession::preferredWriteLimit() const { return core_->preferredWriteBytes(); }
Clock::duration KcpSession::roundTripTime() const { return std::chrono::milliseconds(core_->smoothedRtt()); }
std::uint64_t KcpSession::sendQueueDrops() const { return core_->sendQueueDrops(); }

}  // namespace qel
