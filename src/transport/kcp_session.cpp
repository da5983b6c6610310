#include "transport/kcp_session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "crypto/random.h"
#include "net/resolver.h"
#include "transport/kcp_session_core.h"
#include "util/errors.h"
#include "util/stats.h"

namespace qel {
namespace detail {

namespace {

using asio::ip::udp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

std::shared_ptr<KcpSessionCore> KcpSessionCore::create(asio::any_io_executor executor,
                                                       DatagramSocketPtr socket, udp::endpoint remote,
                                                       std::uint32_t conv, DatagramCipherPtr cipher, int dataShards,
                                                       int parityShards, std::shared_ptr<SessionOwner> owner) {
    auto out = OutboundPath::create(cipher, dataShards, parityShards);
    auto in = InboundPath::create(cipher, dataShards, parityShards);
    if (!out || !in) return nullptr;
    return std::shared_ptr<KcpSessionCore>(new KcpSessionCore(std::move(executor), std::move(socket), remote, conv,
                                                              std::move(out), std::move(in), std::move(owner)));
}

KcpSessionCore::KcpSessionCore(asio::any_io_executor executor, DatagramSocketPtr socket,
                               udp::endpoint remote, std::uint32_t conv, std::unique_ptr<OutboundPath> out,
                               std::unique_ptr<InboundPath> in, std::shared_ptr<SessionOwner> owner)
    : executor_(std::move(executor)),
      socket_(std::move(socket)),
      remote_(remote),
      out_(std::move(out)),
      in_(std::move(in)),
      owner_(std::move(owner)),
      engine_(conv, [this](ByteSpan kcp) { onOutput(kcp); }),
      flushTimer_(executor_) {
    engine_.setMtu(static_cast<int>(out_->kcpMtu()));
}

KcpSessionCore::~KcpSessionCore() = default;

void KcpSessionCore::start() {
    asio::co_spawn(executor_, flushLoop(shared_from_this()), asio::detached);
    if (!owner_) asio::co_spawn(executor_, receiveLoop(shared_from_this()), asio::detached);
}

udp::endpoint KcpSessionCore::localEndpoint() const {
    std::error_code ec;
    auto ep = socket_->localEndpoint(ec);
    return ec ? udp::endpoint() : ep;
}

// ---------------------------------------------------------------------------------
// Background work

asio::awaitable<void> KcpSessionCore::flushLoop(std::shared_ptr<KcpSessionCore> self) {
    while (!self->closed_) {
        std::uint32_t now = kcpClockMs();
        self->engine_.update(now);
        self->afterEngine();
        std::int32_t wait = timeDiff(self->engine_.check(now), now);
        self->flushTimer_.expires_after(std::chrono::milliseconds(std::max(wait, 1)));
        auto [ec] = co_await self->flushTimer_.async_wait(asTuple);
        (void)ec;
    }
}

asio::awaitable<void> KcpSessionCore::receiveLoop(std::shared_ptr<KcpSessionCore> self) {
    auto stopped = [self] { return self->closed_; };
    auto onBatch = [self](std::span<ReceivedDatagram> datagrams) {
        const std::uint32_t now = kcpClockMs();
        self->engine_.beginBatch();
        for (auto& d : datagrams) {
            // Only the server's address, checked before any decryption.
            if (d.truncated || d.from != self->remote_) {
                stats::countDrop(d.truncated ? stats::DatagramDrop::malformed : stats::DatagramDrop::noSession);
                continue;
            }
            for (const auto& run : self->in_->receive(d.bytes)) self->engine_.input(run.bytes, run.recovered, now);
        }
        self->engine_.endBatch(now);
        self->afterEngine();
    };
    auto onError = [self](std::error_code ec) { self->failReceive(ec); };
    auto loop = receiveDatagrams(self->socket_, std::move(stopped), std::move(onBatch), std::move(onError));
    co_await std::move(loop);
}

void KcpSessionCore::beginInput() {
    inBatch_ = true;
    engine_.beginBatch();
}

void KcpSessionCore::inputPlaintext(std::span<const std::uint8_t> plaintext, std::uint32_t now) {
    if (closed_) return;
    for (const auto& run : in_->receivePlaintext(plaintext)) engine_.input(run.bytes, run.recovered, now);
}

void KcpSessionCore::endInput(std::uint32_t now) {
    inBatch_ = false;
    engine_.endBatch(now);
    if (!closed_) afterEngine();
}

void KcpSessionCore::failReceive(std::error_code ec) {
    if (!readError_) readError_ = ec;
    readable_.notifyAll();
}

void KcpSessionCore::onOutput(ByteSpan kcp) {
    if (closed_ || writeError_) return;
    const bool limited = owner_ && !authenticated_;
    for (auto datagram : out_->send(kcp, monotonicMs())) {
        if (limited && sendQueue_.size() >= kUnvalidatedHeldDatagrams) {
            ++queueDrops_;
            continue;
        }
        if (!sendQueue_.push(datagram)) ++queueDrops_;  // the newest goes; KCP sends it again
    }
}

void KcpSessionCore::countReceived(std::size_t bytes) {
    if (!authenticated_) receivedBytes_ += bytes;
}

void KcpSessionCore::markAuthenticated() {
    if (authenticated_ || closed_) return;
    authenticated_ = true;
    if (owner_) owner_->sessionAuthenticated(remote_, this);
    pump();
}

void KcpSessionCore::pump() {
    if (sendWaiting_ || sendQueue_.empty() || writeError_) return;
    std::error_code ec;
    if (owner_ && !authenticated_) {
        // Before validation: only what the allowance covers; the rest waits for
        // more from the peer (each arrival pumps again).
        const std::uint64_t allowed = kUnvalidatedSendFactor * receivedBytes_;
        std::size_t allowance = allowed > sentBytes_ ? static_cast<std::size_t>(allowed - sentBytes_) : 0;
        const std::size_t before = allowance;
        const bool emptied = drainSendQueue(sendQueue_, *socket_, remote_, ec, &allowance);
        sentBytes_ += before - allowance;
        if (emptied || (!ec && sendQueue_.frontSize() > allowance)) return;
    } else if (drainSendQueue(sendQueue_, *socket_, remote_, ec)) {
        return;
    }
    if (ec) {
        writeError_ = ec;
        sendQueue_.clear();
        writable_.notifyAll();
        return;
    }
    sendWaiting_ = true;
    socket_->asyncWait(asio::socket_base::wait_write, [weak = weak_from_this()](std::error_code) {
        auto self = weak.lock();
        if (!self) return;
        self->sendWaiting_ = false;
        if (!self->closed_) self->pump();
    });
}

// After the engine ran: send what it produced, wake whoever can go on.
void KcpSessionCore::afterEngine() {
    pump();
    if (!closed_) srttShare_.update(engine_.smoothedRtt());
    if (engine_.canRecv()) readable_.notifyAll();
    if (writable_.hasWaiters() && engine_.waitSnd() < engine_.sndWnd()) writable_.notifyAll();
}

// ---------------------------------------------------------------------------------
// The user's operations

asio::awaitable<std::pair<std::size_t, std::error_code>> KcpSessionCore::read(std::span<std::uint8_t> into) {
    auto self = shared_from_this();
    if (into.empty()) {
        std::error_code ec = closed_ ? make_error_code(Errc::closed) : readError_;
        co_return std::pair{std::size_t{0}, ec};
    }
    for (;;) {
        if (partialOffset_ < partial_.size()) {
            std::size_t n = std::min(into.size(), partial_.size() - partialOffset_);
            std::memcpy(into.data(), partial_.data() + partialOffset_, n);
            partialOffset_ += n;
            co_return std::pair{n, std::error_code{}};
        }
        bool delivered = false;
        while (engine_.canRecv() && !delivered) {
            partial_ = engine_.recv();  // an empty message carries nothing to return
            partialOffset_ = 0;
            delivered = !partial_.empty();
        }
        if (delivered) continue;
        if (closed_) co_return std::pair{std::size_t{0}, make_error_code(Errc::closed)};
        if (readError_) co_return std::pair{std::size_t{0}, readError_};
        if (deadlinePassed(deadline_)) co_return std::pair{std::size_t{0}, make_error_code(Errc::timeout)};
        co_await readable_.wait(deadline_);
    }
}

asio::awaitable<std::pair<std::size_t, std::error_code>> KcpSessionCore::write(
    std::span<const std::span<const std::uint8_t>> parts) {
    auto self = shared_from_this();
    std::size_t total = 0;
    for (auto part : parts) total += part.size();
    if (total == 0) {  // nothing to queue: no turn, no window, no deadline
        std::error_code ec = closed_ ? make_error_code(Errc::closed) : writeError_;
        co_return std::pair{std::size_t{0}, ec};
    }
    auto failure = [this]() -> std::error_code {
        if (closed_) return Errc::closed;
        if (writeError_) return writeError_;
        if (deadlinePassed(deadline_)) return Errc::timeout;
        return {};
    };
    // One writer at a time.
    while (writing_) {
        if (auto ec = failure()) co_return std::pair{std::size_t{0}, ec};
        co_await turnFreed_.wait(deadline_);
    }
    writing_ = true;
    std::error_code ec;
    for (;;) {
        ec = failure();
        if (ec || engine_.waitSnd() < engine_.sndWnd()) break;
        co_await writable_.wait(deadline_);
    }
    if (!ec) {
        // Each buffer by itself: pieces of two buffers never share a segment.
        const std::size_t mss = static_cast<std::size_t>(engine_.mss());
        for (auto part : parts) {
            for (std::size_t off = 0; off < part.size(); off += mss)
                engine_.send(part.subspan(off, std::min(mss, part.size() - off)));
        }
        engine_.flush(kcpClockMs());
        afterEngine();
    }
    writing_ = false;
    turnFreed_.notifyAll();
    co_return std::pair{ec ? 0 : total, ec};
}

void KcpSessionCore::setDeadline(Deadline when) {
    deadline_ = when;
    // Waiters re-arm with the new deadline.
    readable_.notifyAll();
    writable_.notifyAll();
    turnFreed_.notifyAll();
}

std::error_code KcpSessionCore::close() { return shutdown(true); }

void KcpSessionCore::closeByListener() { shutdown(false); }

std::error_code KcpSessionCore::shutdown(bool notifyOwner) {
    if (closed_) return Errc::closed;
    // Last best-effort flush of acknowledgements and data.
    if (!writeError_) {
        engine_.flush(kcpClockMs());
        // An unvalidated server session sends nothing beyond its allowance.
        if (!sendWaiting_ && (!owner_ || authenticated_)) {
            std::error_code ignored;
            drainSendQueue(sendQueue_, *socket_, remote_, ignored);
        }
    }
    closed_ = true;
    srttShare_.update(0);
    sendQueue_.clear();
    flushTimer_.cancel();
    readable_.notifyAll();
    writable_.notifyAll();
    turnFreed_.notifyAll();
    std::error_code result;
    if (!owner_) {
        socket_->close(result);
    } else if (notifyOwner) {
        owner_->sessionClosed(remote_, this);
    }
    owner_.reset();
    return result;
}

bool KcpSessionCore::setMtu(int mtu) {
    if (!out_->setMtu(mtu)) return false;
    engine_.setMtu(static_cast<int>(out_->kcpMtu()));
    return true;
}

void KcpSessionCore::setNoDelay(int nodelay, int interval, int resend, int nc) {
    engine_.setNoDelay(nodelay, interval, resend, nc);
    flushTimer_.cancel();  // the flush loop plans its next step with the new interval
}

void KcpSessionCore::setAckNoDelay(bool on) { engine_.setAckNoDelay(on); }

void KcpSessionCore::setWindows(int sndwnd, int rcvwnd) {
    engine_.setWindows(sndwnd, rcvwnd);
    if (engine_.waitSnd() < engine_.sndWnd()) writable_.notifyAll();
}

}  // namespace detail

// ---------------------------------------------------------------------------------
// KcpSession

namespace {

using asio::ip::udp;

// An IPv4-mapped IPv6 address talks to an IPv4 server.
udp::endpoint normalise(udp::endpoint ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port());
    return ep;
}

}  // namespace

asio::awaitable<std::pair<std::unique_ptr<KcpSession>, std::error_code>> KcpSession::open(
    std::string address, DatagramCipherPtr cipher, int dataShards, int parityShards, SocketBuffers buffers,
    std::shared_ptr<DatagramNetwork> network) {
    using Result = std::pair<std::unique_ptr<KcpSession>, std::error_code>;
    auto executor = co_await asio::this_coro::executor;
    auto [endpoints, rec] = co_await resolveUdp(std::move(address));
    if (rec) co_return Result{nullptr, rec};
    const udp::endpoint remote = normalise(endpoints.front());

    auto [socket, ec] = network->openFor(executor, remote);
    if (ec) co_return Result{nullptr, ec};
    socket->setBuffers(buffers);

    std::uint8_t convBytes[4];
    osRandomBytes(convBytes);
    auto core = detail::KcpSessionCore::create(executor, socket, remote, loadLe32(convBytes), std::move(cipher),
                                               dataShards, parityShards, nullptr);
    if (!core) co_return Result{nullptr, std::make_error_code(std::errc::invalid_argument)};
    core->start();
    co_return Result{std::make_unique<KcpSession>(std::move(core)), std::error_code{}};
}

KcpSession::KcpSession(std::shared_ptr<detail::KcpSessionCore> core) : core_(std::move(core)) {}

KcpSession::~KcpSession() {
    if (core_) core_->close();
}

asio::awaitable<std::pair<std::size_t, std::error_code>> KcpSession::read(std::span<std::uint8_t> into) {
    return core_->read(into);
}

asio::awaitable<std::error_code> KcpSession::write(std::span<const std::uint8_t> bytes) {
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

asio::awaitable<std::pair<std::size_t, std::error_code>> KcpSession::writeBuffers(
    std::span<const std::span<const std::uint8_t>> parts) {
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
void KcpSession::markAuthenticated() { core_->markAuthenticated(); }
std::uint32_t KcpSession::conv() const { return core_->conv(); }
udp::endpoint KcpSession::remoteEndpoint() const { return core_->remote(); }
udp::endpoint KcpSession::localEndpoint() const { return core_->localEndpoint(); }
std::size_t KcpSession::mss() const { return core_->mss(); }
KcpEngine::Stats KcpSession::stats() const { return core_->stats(); }
std::uint64_t KcpSession::sendQueueDrops() const { return core_->sendQueueDrops(); }

}  // namespace qel
