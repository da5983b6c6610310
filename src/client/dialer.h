// The client's keeper of one server connection. A Dialer keeps one KcpSession
// to one server address alive, authenticated by the session handshake, with a
// client-role multiplexer on top; it takes local connections handed over on its
// rendezvous queue `C` and starts one relay per connection on a new stream.
// When the session dies it reports it, refuses hand-overs while it reconnects,
// and connects again at once; an attempt that fails at once (the name does not
// resolve, no socket, the handshake refused) is followed by a pause that grows
// with each such failure in a row (DialBackoff).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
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

    // Runs for ever: one connection lifetime after another, paced by DialBackoff.
    asio::awaitable<void> Dial();
    // One connection lifetime.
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
    // Where each session attempt and each stream take their settings snapshot:
    // the record in force, or in tests a record of the client end's own.
    SettingsSource settingsSource = currentSettings;
};

}  // namespace qel
