// g++ 12 with the sanitizers at -O1 wrongly reports Asio's coroutine frames, which
// have a class-specific operator new and delete, as mismatched here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "check/probe.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <set>

#include "client/dialer.h"
#include "config/parse_addr.h"
#include "message/framing.h"
#include "message/handshake.h"
#include "message/session_handshake.h"
#include "mux/mux_session.h"
#include "relay/relay.h"
#include "relay/session_runner.h"
#include "transport/datagram_cipher.h"
#include "transport/kcp_session.h"
#include "util/base64.h"
#include "util/deadline.h"
#include "util/log.h"

namespace qel::check {
namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so that a
// cancelled timer or a closed socket is an ordinary result.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The names of the steps, in the order they are met.
constexpr const char* kOpenStep = "session";
constexpr const char* kDatagramStep = "datagrams";
constexpr const char* kHandshakeStep = "session handshake";
constexpr const char* kServerKeyStep = "server key";
constexpr const char* kClientKeyStep = "client key";
constexpr const char* kAgreementStep = "key agreement";
constexpr const char* kProfileStep = "profile";
constexpr const char* kMuxStep = "multiplexer";

// Slack for the server's own steps beyond its time limits.
constexpr std::chrono::milliseconds kSlack{1000};

// The record of one address, shared by its coroutine, which appends steps as they happen, and
// probeServers, which reads them after the loop has stopped.
struct AddressProbe {
    // host:port, or the raddr entry as written when it could not be parsed.
    std::string address;
    std::vector<ProbeStep> steps;
    // Still false after the run when the overall time limit cut the probe off.
    bool finished = false;

    void add(std::string step, bool ok, std::string text) {
        steps.push_back({address, std::move(step), ok, std::move(text)});
    }
};

// Closes a multiplexer session when its timer runs out (unless cancelled):
// every operation on it and its streams then fails at once.
asio::awaitable<void> closeWhenLate(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<MuxSession> mux) {
    // Cancelling the timer completes the wait with an error, and the session is left alone. Both
    // pointers are held by value, so timer and session live until this wait ends.
    auto [ec] = co_await timer->async_wait(asTuple);
    if (!ec) mux->close();
}

// Gives the receive in portRefuses its time limit: closing the socket completes the pending
// receive with an error.
asio::awaitable<void> closeSocketWhenLate(std::shared_ptr<asio::steady_timer> timer,
                                          std::shared_ptr<asio::ip::udp::socket> socket) {
    auto [ec] = co_await timer->async_wait(asTuple);
    if (ec) co_return;
    std::error_code ignored;
    socket->close(ignored);
}

// Whether the network says that nothing listens on the UDP port: one datagram
// that no server accepts (a single byte is dropped unread), sent from a
// connected socket, which receives the "port unreachable" notice as an error.
// False when no such notice comes within `limit` (also where the network
// filters the notices).
asio::awaitable<bool> portRefuses(asio::ip::udp::endpoint to, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<asio::ip::udp::socket>(executor);
    std::error_code ec;
    socket->open(to.protocol(), ec);
    if (!ec) socket->connect(to, ec);
    const std::array<std::uint8_t, 1> datagram{0};
    if (!ec) socket->send(asio::buffer(datagram), 0, ec);
    // A failure this early counts as a refusal if it is the port unreachable error; any other,
    // such as no route, says nothing about the port and gives false.
    if (ec) co_return ec == asio::error::connection_refused;
    auto timer = std::make_shared<asio::steady_timer>(executor, limit);
    asio::co_spawn(executor, closeSocketWhenLate(timer, socket), asio::detached);
    std::array<std::uint8_t, 64> answer;
    auto [rec, n] = co_await socket->async_receive(asio::buffer(answer), asTuple);
    // Ends the waiting coroutine now; otherwise it would hold the socket and keep the event loop
    // busy until the limit.
    timer->cancel();
    std::error_code ignored;
    socket->close(ignored);
    // An answer, the time limit and other errors all give false here.
    co_return rec == asio::error::connection_refused;
}

// Cuts to tenths without rounding and drops a zero tenth: 1999 ms gives "1.9 s", 2000 ms gives "2
// s".
std::string seconds(std::chrono::milliseconds d) {
    const auto tenths = d.count() / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// Says what a session that did not come up tells about the server.
void explainHandshake(AddressProbe& p, const ServerSessionAttempt& attempt, const Settings& settings) {
    // peerRows counts how far the server's handshake messages got. The tests below climb through
    // it and each returns, so a later test relies on the earlier ones: past the test for 4, for
    // example, the count is at least 5. Steps already proven are added as ok before the one that
    // failed.
    const HandshakeFailure& f = attempt.failure;
    // Tells silence from a bad message. At the same row the two can blame different sides: an
    // invalid message points at the server's keys, silence at this client's being refused.
    const bool late = attempt.timedOut;
    const std::string serverKeyOk = "the server presented remotePublicKey";
    if (f.peerRows == 0) {
        p.add(kHandshakeStep, false,
              late ? "the server answered datagrams but sent no handshake message"
                   : "the server's first message is not this program's session handshake (another program, or "
                     "an incompatible version, on that port?)");
        return;
    }
    // Comes before the remaining row tests, because a refused key explains the failure by itself.
    if (f.keyRefused) {
        const std::string shown = f.peerKey ? base64Encode(*f.peerKey) : std::string("(not a key)");
        p.add(kServerKeyStep, false,
              "the server's publicKey is " + shown + ", not remotePublicKey " +
                  base64Encode(settings.remotePublicKey) + ": wrong remotePublicKey, or another server at this address");
        return;
    }
    if (f.peerRows == 1) {
        p.add(kServerKeyStep, false,
              late ? "the server stopped answering before it presented its key"
                   : "the server's key message is not valid");
        return;
    }
    if (f.peerRows <= 3 && !late) {
        // Its challenge (row 3) or its proof over this client's challenge (row 4) did not verify.
        p.add(kServerKeyStep, false,
              "the server presented remotePublicKey, but its messages do not verify with it: the server's "
              "privateKey is not the pair of its publicKey");
        return;
    }
    // Counts 2 and 3 get past the test above on a timeout alone, so from here to the test for 4
    // the server fell silent.
    if (f.peerRows == 2) {
        p.add(kServerKeyStep, true, serverKeyOk);
        p.add(kClientKeyStep, false,
              "the server stopped after it received this client's publicKey: the key is probably not in the "
              "server's clients (the server logs \"warning: remote public key validation failed\" and a line "
              "with the key and this client's address)");
        return;
    }
    if (f.peerRows == 3) {
        p.add(kServerKeyStep, true, serverKeyOk);
        p.add(kClientKeyStep, false,
              "the server accepted this client's publicKey, then stopped: this client's messages do not verify "
              "with it, so privateKey is probably not the pair of publicKey (qel-check FILE compares them)");
        return;
    }
    p.add(kServerKeyStep, true, "the server proved that it holds remotePublicKey's private key");
    if (f.peerRows == 4) {
        p.add(kClientKeyStep, false,
              late ? "the server stopped after this client's proof of its key: it did not accept the signature "
                     "(privateKey not the pair of publicKey?)"
                   : "the server's key-agreement message is not valid");
        return;
    }
    p.add(kClientKeyStep, true, "the server accepted this client's publicKey and its signature");
    // Counts 5 and 6 are left here; from 7 on, the profile is the one thing missing.
    if (f.peerRows <= 6) {
        p.add(kAgreementStep, false,
              late ? "the server stopped answering during the key agreement"
                   : "the server's key-agreement messages are not valid");
        return;
    }
    p.add(kAgreementStep, true, "session cipher and nonce agreed");
    // Set when a profile name did arrive. The name comes from the other side, so it passes through
    // logSafe before it is printed.
    if (f.profile) {
        p.add(kProfileStep, false,
              "the server announced profile \"" + logSafe(*f.profile) +
                  "\", which this client does not know (the two programs' versions differ?)");
    } else {
        p.add(kProfileStep, false,
              late ? "the server announced no profile in time" : "the server's profile message is not valid");
    }
}

// What the session handshake agreed and each destination's stream needs. It is passed by reference
// and spans point into it, so it must outlive the streams.
struct StreamKeys {
    MessageNonce sessionNonce;
    CipherPtr sessionCipher;
    PeerKey serverKey;
    SealParams seal;  // this client's, as its relays sign
};

// One stream, as the client's relay starts one: the stream handshake, then the
// destination name; then the server either closes the stream (it refused the
// name or could not reach the destination) or keeps it (connected).
asio::awaitable<void> probeDestination(AddressProbe& p, const std::shared_ptr<MuxSession>& mux,
                                       const StreamKeys& keys, const std::string& name, ProbeLimits limits) {
    const std::string step = "destination " + name;
    auto executor = co_await asio::this_coro::executor;
    // A backstop for the whole function, including open(), which is given no deadline here. It is
    // longer than the two stream deadlines together, so those normally end first; if it fires, it
    // closes the session that later destinations use too.
    auto timer = std::make_shared<asio::steady_timer>(
        executor, kStreamHandshakeTimeout + limits.destinationWait + 2 * kSlack);
    asio::co_spawn(executor, closeWhenLate(timer, mux), asio::detached);
    // Runs on each way out. A timer left running would close the shared session in the middle of a
    // later destination's probe.
    struct Cancel {
        std::shared_ptr<asio::steady_timer> timer;
        ~Cancel() { timer->cancel(); }
    } cancel{timer};

    auto opened = co_await mux->open();
    if (!opened) {
        p.add(step, false, "no stream could be opened: " + opened.error().message());
        co_return;
    }
    std::shared_ptr<MuxStream> stream = std::move(*opened);
    // Declared after cancel and therefore destroyed before it: the stream is closed while the
    // backstop is still armed.
    struct Close {
        std::shared_ptr<MuxStream> stream;
        ~Close() { stream->close(); }
    } close{stream};

    stream->setDeadline(Clock::now() + kStreamHandshakeTimeout);
    qelPacket record;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    const std::span<std::uint8_t> bufferSpan(buffer.get(), kReadBufferSize);
    const ByteSpan sessionNonce(keys.sessionNonce);
    const ByteSpan verifyKey(keys.serverKey);
    // The handshake, the write of the name and the first read share this one object, so the state
    // the handshake leaves in it carries on to them.
    seqPair pair;
    // Runs under the session's cipher and nonce and yields the stream's own pair, which the name
    // and the reply below use instead.
    auto agreed = co_await agreeKeyAndNonce(*stream, keys.seal, record, bufferSpan, sessionNonce, pair,
                                            keys.sessionCipher.get(), verifyKey);
    if (!agreed) {
        p.add(step, false,
              stream->peerClosedSignal().fired()
                  ? "the server closed the stream during its handshake (too many streams of this client?)"
                  : "the stream handshake failed (the server did not answer it within " +
                        seconds(std::chrono::duration_cast<std::chrono::milliseconds>(kStreamHandshakeTimeout)) +
                        ")");
        co_return;
    }
    const ByteSpan streamNonce(agreed->nonce);
    const ByteSpan nameBytes = asBytes(name);
    const bool sent = co_await qelWrite(*stream, keys.seal, nameBytes, streamNonce, pair, agreed->cipher.get());
    if (!sent) {
        p.add(step, false, "the destination name could not be sent");
        co_return;
    }
    // Taken once, so that the deadline and the elapsed-time test below count from the same moment:
    // a read ended by the deadline has waited at least destinationWait.
    const auto waitStarted = Clock::now();
    stream->setDeadline(waitStarted + limits.destinationWait);
    // Four outcomes: data came, so the destination is connected; the server closed the stream, so
    // it refused; the time ran out in silence, which counts as success because the server kept the
    // stream; or the read failed early, so the session was lost.
    auto first = co_await qelReadInto(*stream, record, bufferSpan, streamNonce, pair, agreed->cipher.get(), verifyKey);
    if (first) {
        p.add(step, true, "opened; the destination sent " + std::to_string(first->size()) + " byte(s) first");
    } else if (stream->peerClosedSignal().fired()) {
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waitStarted);
        p.add(step, false,
              "closed by the server before any data, " + seconds(after) +
                  " after the request: not in its dsts, refused by its options.allowList for this client, or "
                  "unreachable from it (the server's log names the reason)");
    } else if (Clock::now() - waitStarted >= limits.destinationWait) {
        p.add(step, true,
              "opened; the server kept the stream for " +
                  seconds(std::chrono::duration_cast<std::chrono::milliseconds>(limits.destinationWait)));
    } else {
        p.add(step, false, "the stream failed before the server answered (the session was lost?)");
    }
}

asio::awaitable<void> probeAddress(std::shared_ptr<AddressProbe> p, std::shared_ptr<const Settings> settings,
                                   ProbeLimits limits, std::shared_ptr<int> pending, asio::io_context* io) {
    // Its destructor runs on each co_return, and as the first local it is destroyed last. The last
    // probe to end stops the event loop, which would otherwise run on while any work, such as a
    // timer, is left. One thread runs the loop, so the plain counter is enough.
    struct Done {
        std::shared_ptr<AddressProbe> p;
        std::shared_ptr<int> pending;
        asio::io_context* io;
        ~Done() {
            p->finished = true;
            if (--*pending == 0) io->stop();
        }
    } done{p, pending, io};

    auto cipher = DatagramCipher::create(settings->tKey);
    auto network = udpNetwork();
    auto attempt = co_await attemptServerSession(p->address, cipher, settings, network);
    if (attempt.openError) {
        p->add(kOpenStep, false, "cannot open a session: " + attempt.openError.message());
        co_return;
    }
    std::shared_ptr<KcpSession> session = std::move(attempt.session);
    // Read before the session is closed below. Either counter above 0 is enough: rcvNxt moves when
    // the server's data arrives, sndUna when the server acknowledges this client's.
    const auto transport = session->stats();
    // A segment or an acknowledgement came: the server opened this client's datagrams.
    const bool answered = transport.rcvNxt > 0 || transport.sndUna > 0;
    if (!attempt.auth) {
        // Fetched while the session is open, since the port check needs it after the close.
        const auto endpoint = session->remoteEndpoint();
        session->close();
        if (!answered) {
            // Worth asking on complete silence alone: an answer already shows that something
            // listens.
            const bool refused = co_await portRefuses(endpoint, limits.portCheck);
            p->add(kDatagramStep, false,
                   refused ? "nothing listens on this UDP port (the network says port unreachable): the server is "
                             "down, or listens on other ports"
                           : "no datagram answered within " +
                                 seconds(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     kSessionHandshakeTimeout)) +
                                 ": tKey differs from the server's (it drops what it cannot authenticate), the "
                                 "port is filtered, or the server is down");
            co_return;
        }
        p->add(kDatagramStep, true, "the server answers under this tKey");
        explainHandshake(*p, attempt, *settings);
        co_return;
    }
    // Repeats the step names of explainHandshake, so a session that came up and one that failed
    // are reported along the same sequence.
    p->add(kDatagramStep, true, "the server answers under this tKey");
    p->add(kServerKeyStep, true, "the server proved that it holds remotePublicKey's private key");
    p->add(kClientKeyStep, true, "the server accepted this client's publicKey and its signature");
    p->add(kAgreementStep, true, "session cipher and nonce agreed");
    p->add(kProfileStep, true, "the server announced profile " + attempt.auth->profileName);

    StreamKeys keys{attempt.auth->sessionNonce, attempt.auth->sessionCipher, attempt.auth->peerKey,
                    sealParamsOf(*settings)};
    // Left empty for the profile "normal"; any other announced profile is passed on with this
    // file's tuning applied.
    std::optional<kcpProfile> tuning;
    if (attempt.auth->profileName != "normal") tuning = settings->tuned(attempt.auth->profile);
    const std::map<std::string, std::string>& dsts = settings->dsts;
    const MuxConfig muxConfig = muxConfigFor(*settings);
    // The captures are references into this coroutine's frame, which stays alive while runSession
    // is awaited below.
    const SessionServe serve = [&p, &keys, &dsts, limits](std::shared_ptr<MuxSession> mux) -> asio::awaitable<ServeEnd> {
        // One destination at a time, in name order, because all share the one session. This is why
        // the overall bound in probeServers grows with their number.
        for (const auto& [name, local] : dsts) co_await probeDestination(*p, mux, keys, name, limits);
        co_return ServeEnd::closed;
    };
    const bool served =
        co_await runSession(session, MuxRole::client, muxConfig, tuning, kcpReceiveWindowCapFor(*settings), serve);
    // No destination was probed in this case, so this step stands in for theirs.
    if (!served) p->add(kMuxStep, false, "the multiplexer could not be started");
}

}  // namespace

std::string formatProbeStep(const ProbeStep& s) {
    return "probe " + s.address + ": " + s.step + ": " + (s.ok ? "ok: " : "error: ") + s.text;
}

std::vector<ProbeStep> probeServers(std::shared_ptr<const Settings> settings, ProbeLimits limits) {
    std::vector<std::shared_ptr<AddressProbe>> probes;
    // Probes each host and port once: entries "a:1,2" and "a:2" give a:1 and a:2. The host is
    // compared as written, so a name and its address count as two.
    std::set<std::string> seen;
    for (const auto& entry : settings->raddr) {
        auto parsed = parseAddr(entry, false);
        if (parsed.host.empty() || parsed.ports.empty()) {
            auto p = std::make_shared<AddressProbe>();
            p->address = entry;
            p->add(kOpenStep, false, "not host:port[,port...]");
            // Keeps the entry out of the loop that starts coroutines and out of the time-limit
            // message, while its error still takes its place in the output.
            p->finished = true;
            probes.push_back(p);
            continue;
        }
        for (auto port : parsed.ports) {
            std::string address = parsed.host + ":" + std::to_string(port);
            if (!seen.insert(address).second) continue;
            auto p = std::make_shared<AddressProbe>();
            p->address = std::move(address);
            probes.push_back(p);
        }
    }

    // The handshake's own log lines (a refused key) say what the probe's lines say.
    setLogSink([](std::string_view) {});
    asio::io_context io;
    auto pending = std::make_shared<int>(0);
    for (auto& p : probes) {
        if (p->finished) continue;
        // Counted before the loop runs, so the total is complete when the first probe ends; a
        // count that reached 0 early would stop the others.
        ++*pending;
        asio::co_spawn(io, probeAddress(p, settings, limits, pending, &io), asio::detached);
    }
    // Each step is bounded on its own; this bounds them all together.
    const auto perDestination = kStreamHandshakeTimeout + limits.destinationWait + 3 * kSlack;
    // Addresses are probed side by side, so one address's time is enough, but its destinations run
    // in turn and are multiplied. Each adds three slacks where its own timer has two, so with 1 s
    // of slack that timer fires 1 s before its share here is used up.
    const auto bound = kSessionHandshakeTimeout + limits.portCheck + 5 * kSlack +
                       static_cast<int>(settings->dsts.size()) * perDestination;
    if (*pending > 0) io.run_for(bound);
    setLogSink({});

    std::vector<ProbeStep> steps;
    // Follows the order of raddr, not the order in which the probes ended.
    for (auto& p : probes) {
        // A probe that was cut off keeps the steps it had reached and gets this error after them.
        if (!p->finished) p->add("probe", false, "did not finish within " + seconds(
            std::chrono::duration_cast<std::chrono::milliseconds>(bound)));
        steps.insert(steps.end(), p->steps.begin(), p->steps.end());
    }
    return steps;
}

}  // namespace qel::check
