// The client's keeper of one server connection. A Dialer keeps one KcpSession
// to one server address alive, authenticated by the session handshake, with a
// client-role multiplexer on top; it takes local connections handed over on its
// rendezvous queue `C` and starts one relay per connection on a new stream.
// When the session dies it reports it, refuses hand-overs while it reconnects,
// and connects again at once; an attempt that fails at once (the name does not
// resolve, no socket, the handshake refused) is followed by a pause that grows
// with each such failure in a row (DialBackoff).
//
// A session's stream ids run out after 2147483647 opens. When no more than
// `streamIdReserve` are left, the Dialer dials a successor while the session
// goes on taking hand-overs; once the successor is up it takes them, and the
// old session only serves its live streams (both directions, keep-alive and
// all) until the last one ends, then is closed ("retired remote %s"). Should
// the ids run out before the successor is up, the Dialer takes no hand-overs
// until it is. No live connection is cut for want of ids.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "message/session_handshake.h"
#include "transport/datagram_cipher.h"
#include "transport/datagram_socket.h"
#include "util/async_event.h"
#include "util/bytes.h"

namespace qel {

// One hand-over: the accepted local connection and its destination name.
// Whoever holds it owns the connection and must close it or give it to a relay.
struct Dst {
    asio::ip::tcp::socket conn;
    std::string dst;
};

// A rendezvous: a sender waits until the receiver takes its Dst. All on the I/O thread.
class DstQueue {
public:
    // Waits until the receiver has taken `dst` (moved out of it).
    asio::awaitable<void> send(Dst& dst);
    // The oldest Dst on offer right now, or none.
    std::optional<Dst> tryTake();
    // Waits until a Dst is on offer or wake() is called.
    asio::awaitable<void> waitForOffer();
    void wake() { receiver_.notifyAll(); }

private:
    struct Offer {
        Dst* dst = nullptr;
        bool taken = false;
        AsyncEvent done;
    };
    std::deque<Offer*> offers_;
    AsyncEvent receiver_;
};

// How one connection lifetime ended, which sets the pace of the next attempt.
enum class DialOutcome {
    failedAtOnce,  // no session, and not for want of an answer: the name, the socket, a refused handshake
    timedOut,      // the session handshake ran out of its time limit (nobody answered)
    sessionEnded,  // the session was up and has ended
    renewing,      // the session is up, its stream ids running out: a successor is wanted now
};

// The pause before the next attempt. After a lost session or a timed-out
// handshake there is none (the handshake's time limit already sets the pace of
// an unanswered server). Attempts that fail at once would otherwise follow one
// another as fast as the failures come back, so after each of them the pause
// grows: its bound starts at kFirstPause, doubles with every such failure in a
// row and stops at kMaxPause; the pause is drawn uniformly from the upper half
// of the bound ("equal jitter", from the secure random source), so Dialers
// failing together drift apart while each keeps at least half the bound. At
// the cap a Dialer tries once per 2.5 to 5 s: about the pace of an unanswered
// server, and a name that resolves again or a freed descriptor is used within
// 5 s. A session that comes up, or a handshake that times out, starts over.
class DialBackoff {
public:
    static constexpr std::chrono::milliseconds kFirstPause{100};
    static constexpr std::chrono::milliseconds kMaxPause{5000};

    // The pause to make after an attempt that ended so; none means "at once".
    std::optional<std::chrono::milliseconds> after(DialOutcome outcome);
    // The bound of the last pause; zero when the last attempt did not fail at once.
    std::chrono::milliseconds bound() const { return bound_; }

private:
    std::chrono::milliseconds bound_{0};
};

class KcpSession;
class MuxSession;

// Stream ids left on a session when its Dialer starts dialing a successor:
// at a thousand new connections a second, about 17 minutes of them, time for
// many attempts (each bounded by the handshake's 4 s and DialBackoff's 5 s).
inline constexpr std::uint32_t kStreamIdReserve = 1u << 20;

// One attempt at a server session, up to the end of the session handshake, as
// a Dialer makes it (and qel-check's probe, which must meet the server exactly
// as the client does).
struct ServerSessionAttempt {
    // Null when the session could not be opened (openError says why); after a
    // failed handshake still open, for the caller to look at and close.
    std::shared_ptr<KcpSession> session;
    std::error_code openError;
    std::optional<ClientSessionAuth> auth;  // none: the handshake failed
    HandshakeFailure failure;               // how far a failed handshake got
    bool timedOut = false;                  // the handshake ran out of its time limit
};

// Opens a KcpSession to `addr` with `bc` and the shard counts, MTU and socket
// buffers of `settings`, tunes it to "normal" and runs the client's session
// handshake on it with the keys of `settings`.
asio::awaitable<ServerSessionAttempt> attemptServerSession(const std::string& addr, const DatagramCipherPtr& bc,
                                                           const std::shared_ptr<const Settings>& settings,
                                                           const std::shared_ptr<DatagramNetwork>& network);

class Dialer {
public:
    Dialer(std::string rAddr, std::string host, std::vector<std::uint16_t> ports, Bytes kcpKey)
        : rAddr(std::move(rAddr)), host(std::move(host)), ports(std::move(ports)), kcpKey(std::move(kcpKey)) {}

    // Runs for ever: one connection lifetime after another, paced by DialBackoff;
    // the next one starts as soon as the last one is renewing.
    asio::awaitable<void> Dial();
    // One connection lifetime: returns when the session ends or fails to come
    // up, or as soon as it is renewing (it then goes on on a task of its own).
    asio::awaitable<DialOutcome> dial();
    // "host:port" with a port drawn uniformly from `ports`.
    std::string pickAddr() const;

    const std::string rAddr;
    const std::string host;
    const std::vector<std::uint16_t> ports;
    const Bytes kcpKey;
    DstQueue C;
    // Read by the dispatch; everything runs on the I/O thread. False during the
    // pauses between attempts, so that hand-overs go to other Dialers meanwhile.
    bool alive = false;
    DatagramCipherPtr bc;
    // Where the session's socket comes from: the system's UDP, or in tests an
    // in-memory network.
    std::shared_ptr<DatagramNetwork> network = udpNetwork();
    // Stream ids left on a session when a successor is dialed (tests make it small).
    std::uint32_t streamIdReserve = kStreamIdReserve;
    // Tests: called with each session's multiplexer before it takes hand-overs
    // (to move its stream ids near their end).
    std::function<void(const std::shared_ptr<MuxSession>&)> sessionStarted;

    // Where each session attempt and each stream take their settings snapshot:
    // the record in force, or in tests a record of the client end's own.
    SettingsSource settingsSource = currentSettings;

private:
    struct Lifetime;
    asio::awaitable<void> serveLifetime(std::shared_ptr<Lifetime> lifetime);

    std::uint64_t lifetimes_ = 0;  // lifetimes that have come up
    std::uint64_t taker_ = 0;      // the lifetime taking hand-overs; 0: none
};

}  // namespace qel
