/*
 * Dial() repeats dial(), which opens and authenticates a session, leaves it to serveLifetime() on
 * a task of its own and waits on the Lifetime's flags for its end or its renewal. During a renewal
 * two lifetimes run side by side, and `taker_` says which of them may take from `C` and change
 * `alive`. There are no locks: all tasks share the I/O thread, so a check holds until the next
 * co_await, and conditions are tested again after each wait.
 */
#include "client/dialer.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "config/settings.h"
#include "crypto/random.h"
#include "message/session_handshake.h"
#include "mux/mux_session.h"
#include "relay/relay.h"
#include "relay/session_runner.h"
#include "transport/kcp_session.h"
#include "transport/kcp_settings.h"
#include "util/deadline.h"
#include "util/log.h"
#include "util/stats.h"

namespace qel {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

std::optional<std::chrono::milliseconds> DialBackoff::after(DialOutcome outcome) {
    if (outcome != DialOutcome::failedAtOnce) {
        bound_ = std::chrono::milliseconds{0};
        return std::nullopt;
    }
    // Failures in a row give bounds of 100, 200, 400, 800, 1600, 3200 and then 5000 ms, as 6400 is
    // cut to the maximum. For a bound of 100 the half is 50 and the draw adds 0 to 50, a pause of
    // 50 to 100 ms.
    bound_ = bound_.count() == 0 ? kFirstPause : std::min(bound_ * 2, kMaxPause);
    const std::int64_t half = bound_.count() / 2;
    return std::chrono::milliseconds{half + randInt(0, bound_.count() - half)};
}

asio::awaitable<void> DstQueue::send(Dst& dst) {
    // The offer lives in this coroutine's frame and the queue holds a bare pointer to it, so the
    // frame must last until tryTake() has removed the pointer. The loop on `taken` keeps an early
    // wake-up from ending the wait.
    Offer offer;
    offer.dst = &dst;
    offers_.push_back(&offer);
    receiver_.notifyAll();
    while (!offer.taken) co_await offer.done.wait(std::nullopt);
}

std::optional<Dst> DstQueue::tryTake() {
    if (offers_.empty()) return std::nullopt;
    Offer* offer = offers_.front();
    offers_.pop_front();
    // The Dst is moved out before the sender is woken, since the sender's return ends the life of
    // the offer.
    std::optional<Dst> taken(std::move(*offer->dst));
    offer->taken = true;
    offer->done.notifyAll();
    return taken;
}

asio::awaitable<void> DstQueue::waitForOffer() {
    // An offer queued before this call has already sent its notice, so waiting for another could
    // leave it lying. A return doesn't promise an offer: wake() ends the wait too, and the caller
    // has to try tryTake() again.
    if (!offers_.empty()) co_return;
    co_await receiver_.wait(std::nullopt);
}

std::string Dialer::pickAddr() const {
    // Both bounds are inclusive: 3 ports give an index from 0 to 2. `ports` must not be empty,
    // which startClientRR checks. Each attempt draws anew, so a reconnect may use another port.
    auto i = static_cast<std::size_t>(randInt(0, static_cast<std::int64_t>(ports.size()) - 1));
    return host + ":" + std::to_string(ports[i]);
}

asio::awaitable<void> Dialer::Dial() {
    bc = DatagramCipher::create(kcpKey);
    auto executor = co_await asio::this_coro::executor;
    DialBackoff backoff;
    asio::steady_timer pause(executor);
    for (;;) {
        // This also returns while a renewing session is still up; the next round then dials its
        // successor beside it.
        const DialOutcome outcome = co_await dial();
        const auto pauseFor = backoff.after(outcome);
        if (pauseFor) {
            // Not alive meanwhile: the dispatch hands connections to other Dialers.
            pause.expires_after(*pauseFor);
            co_await pause.async_wait(asTuple);
        } else {
            // No pause, but let the other tasks run.
            co_await asio::post(executor, asio::use_awaitable);
        }
    }
}

namespace {

// Wakes the Dialer's wait when the multiplexer closes (keep-alive or owner).
asio::awaitable<void> watchClosed(std::shared_ptr<MuxSession> mux, Dialer* dialer) {
    // Without this task a Dialer idle in waitForOffer() would notice a dead session only at the
    // next hand-over. The wake-up may also reach a successor's loop, which just checks its
    // conditions and waits again.
    co_await mux->closedSignal().wait();
    dialer->C.wake();
}

}  // namespace

asio::awaitable<ServerSessionAttempt> attemptServerSession(const std::string& addr, const DatagramCipherPtr& bc,
                                                           const std::shared_ptr<const Settings>& settings,
                                                           const std::shared_ptr<DatagramNetwork>& network) {
    ServerSessionAttempt attempt;
    auto [opened, ec] = co_await KcpSession::open(addr, bc, settings->dataShards, settings->parityShards,
                                                  {settings->udpReceiveBuffer, settings->udpSendBuffer}, network,
                                                  settings->dnsServer);
    if (ec) {
        // The session stays null here, so callers must look at openError before they touch it.
        attempt.openError = ec;
        co_return attempt;
    }
    attempt.session = std::move(opened);
    attempt.session->setMtu(settings->MTU);
    setKcpSettings(*attempt.session, settings->tuned(*lookupProfile("normal")));
    setSendingMode(*attempt.session, *settings);

    const HandshakeKeys keys = clientHandshakeKeys(*settings);
    seqPair pair;
    const auto handshakeStarted = Clock::now();
    attempt.auth = co_await authClient(*attempt.session, pair, keys, &attempt.failure);
    // The handshake's deadline is set after handshakeStarted: a failure this
    // late is the deadline's; any earlier one is a refusal or an error.
    if (!attempt.auth) attempt.timedOut = Clock::now() - handshakeStarted >= kSessionHandshakeTimeout;
    co_return attempt;
}

// One session that has come up: what its relays need, and how far it has got.
struct Dialer::Lifetime {
    std::string addr;
    std::shared_ptr<KcpSession> session;
    ClientSessionAuth auth;
    std::shared_ptr<const Settings> settings;
    bool renewing = false;  // its stream ids are running out: a successor is wanted
    bool ended = false;     // its task is over
    bool served = false;    // its multiplexer started
    AsyncEvent changed;     // renewing or ended
};

asio::awaitable<DialOutcome> Dialer::dial() {
    stats::add(stats::counters().dialAttempts);
    std::string addr = pickAddr();
    logLine("dial remote " + addr);
    // One snapshot serves the handshake and the whole session after it, so the streams are sealed
    // with the same keys even if the settings in force change meanwhile.
    std::shared_ptr<const Settings> settings = settingsSource();
    auto attempt = co_await attemptServerSession(addr, bc, settings, network);
    if (attempt.openError) {
        logLine("failed to dial " + addr + ": " + attempt.openError.message());
        stats::add(stats::counters().dialFailures);
        co_return DialOutcome::failedAtOnce;
    }
    if (!attempt.auth) {
        logLine("failed to dial " + addr + ": handshake failed");
        stats::add(stats::counters().dialFailures);
        attempt.session->close();
        co_return attempt.timedOut ? DialOutcome::timedOut : DialOutcome::failedAtOnce;
    }
    auto lifetime = std::make_shared<Lifetime>();
    lifetime->addr = std::move(addr);
    lifetime->session = std::move(attempt.session);
    lifetime->auth = std::move(*attempt.auth);
    lifetime->settings = std::move(settings);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, serveLifetime(lifetime), asio::detached);
    while (!lifetime->ended && !lifetime->renewing) co_await lifetime->changed.wait(std::nullopt);
    // `ended` goes first: if the session renewed and ended before this task ran again, it counts
    // as ended.
    if (!lifetime->ended) co_return DialOutcome::renewing;
    // The handshake succeeded but the multiplexer never started. Counting this as a failure at
    // once makes Dial() pause instead of repeating it in a tight loop.
    if (!lifetime->served) {
        stats::add(stats::counters().dialFailures);
        co_return DialOutcome::failedAtOnce;
    }
    co_return DialOutcome::sessionEnded;
}

asio::awaitable<void> Dialer::serveLifetime(std::shared_ptr<Lifetime> lifetime) {
    auto executor = co_await asio::this_coro::executor;
    const Settings& settings = *lifetime->settings;
    std::optional<kcpProfile> tuning;
    // attemptServerSession() has already tuned the session to "normal", so `tuning` stays empty
    // unless the handshake settled on another profile.
    if (lifetime->auth.profileName != "normal") tuning = settings.tuned(lifetime->auth.profile);
    const MuxConfig config = muxConfigFor(settings);
    const int receiveWindowCap = kcpReceiveWindowCapFor(settings);
    // The session's streams sign with the key its handshake presented.
    const SealParams seal = sealParamsOf(settings);
    // `this`: a Dialer lives as long as the client.
    const SessionServe serve = [this, lifetime, seal, executor](std::shared_ptr<MuxSession> mux) -> asio::awaitable<ServeEnd> {
        const std::string& addr = lifetime->addr;
        const ClientSessionAuth& auth = lifetime->auth;
        if (sessionStarted) sessionStarted(mux);
        asio::co_spawn(executor, watchClosed(mux, this), asio::detached);
        logLine("connected remote " + addr);
        // Numbers start at 1, which leaves 0 for "none". When lifetime 2 comes up beside lifetime
        // 1, `taker_` becomes 2; the older loop wakes, finds 2 instead of 1 and leaves, with
        // `alive` and the queued offers untouched for the newer one.
        const std::uint64_t me = ++lifetimes_;
        taker_ = me;
        alive = true;
        C.wake();  // a predecessor waiting for an offer: the hand-overs are this one's now
        bool failed = false;
        while (!mux->isClosed() && taker_ == me) {
            const std::uint32_t left = mux->streamIdsLeft();
            // The test on `renewing` makes this happen once per session. The loop goes on taking
            // hand-overs afterwards, while dial() returns and the successor is dialed.
            if (left <= streamIdReserve && !lifetime->renewing) {
                logLine("renewing remote " + addr + ": stream ids running out");
                lifetime->renewing = true;
                lifetime->changed.notifyAll();
            }
            if (left == 0) break;  // no open could succeed: the hand-overs wait for the successor
            auto handed = C.tryTake();
            if (!handed) {
                co_await C.waitForOffer();
                continue;
            }
            // A connection taken before this wait stays with this session, even if a successor
            // becomes the taker meanwhile.
            auto stream = co_await mux->open();
            if (!stream) {
                std::error_code ignored;
                handed->conn.close(ignored);
                failed = true;
                break;
            }
            // The seal parameters stay those of the handshake, while the other relay settings are
            // read afresh for each stream.
            RelaySettings relaySettings = relaySettingsFor(seal, settingsSource());
            asio::co_spawn(executor,
                           qelMirror(std::move(*stream), std::move(handed->conn), auth.sessionNonce, seqPair{},
                                     auth.sessionCipher, std::move(handed->dst), auth.peerKey,
                                     std::move(relaySettings)),
                           asio::detached);
        }
        // A superseded lifetime must skip this block, or it would mark the Dialer dead and close
        // connections meant for its successor.
        if (taker_ == me) {
            taker_ = 0;
            alive = false;
            // Senders still queued are suspended in send(); taking their offers lets the accept
            // tasks go on instead of waiting for the next session.
            while (auto left = C.tryTake()) {
                std::error_code ignored;
                left->conn.close(ignored);
            }
        }
        if (lifetime->renewing && !failed && !mux->isClosed()) {
            // The live streams finish here, under the session's keep-alive.
            co_await mux->streamsEnded();
            // The session may have died while its last streams were running, and then it is
            // reported as lost, not retired.
            if (!mux->isClosed()) {
                logLine("retired remote " + addr);
                co_return ServeEnd::retired;
            }
        }
        logLine("lost remote " + rAddr);
        co_return ServeEnd::closed;
    };
    lifetime->served = co_await runSession(lifetime->session, MuxRole::client, config, tuning, receiveWindowCap, serve);
    // `served` and `ended` are set before the notice, because dial() reads both when it wakes.
    lifetime->ended = true;
    lifetime->changed.notifyAll();
}

}  // namespace qel
