// The server side: one KcpListener per UDP port of `laddr`, one task per port
// accepting sessions (servePort, which binds the port anew when its socket
// fails), and one session task per accepted session (acceptClient): the
// session handshake, the configured tuning profile, a server-role
// multiplexer, and one relay per stream the client opens. A reload
// that removes a client's key from `clients` closes that client's sessions
// (ServerSessions).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/settings.h"
#include "message/handshake.h"
#include "mux/mux_session.h"
#include "transport/kcp_listener.h"
#include "transport/kcp_session.h"
#include "transport/transport_keys.h"

namespace qel {

// What one client may hold at once, on one session and over all of its
// sessions: relayed streams, and stream handshakes in flight (each costs an
// ML-KEM key pair and a signature before the client has proved anything on the
// stream). A stream over a cap is closed at once, which the client sees as it
// sees a destination the server refuses.
inline constexpr std::size_t kMaxStreamsPerSession = 4096;
inline constexpr std::size_t kMaxStreamsPerClient = 8192;
inline constexpr std::size_t kMaxStreamHandshakesPerSession = 1024;
inline constexpr std::size_t kMaxStreamHandshakesPerClient = 2048;

// Streams of one session, or of one client key, that are open and that are
// still in their handshake.
struct StreamCounts {
    std::size_t open = 0;
    std::size_t handshaking = 0;
};

// An admitted stream: `open` counts it until released, `handshake` counts its
// handshake until released (each may outlive the tables that issued it).
struct StreamAdmission {
    std::shared_ptr<void> open;
    std::shared_ptr<void> handshake;
};

// The server's authenticated sessions with their client keys. After a reload
// the sessions whose key `clients` no longer lists are closed, the way a failed
// accept closes them: their session tasks end, their relays find their streams
// closed, and the client, whose session has gone silent, reconnects and meets
// the handshake's refusal. Used on the I/O thread only.
class ServerSessions {
public:
    struct Entry {
        PeerKey key;
        std::shared_ptr<MuxSession> mux;
        bool revoked = false;  // closed by closeRevoked
    };
    using Handle = std::list<Entry>::iterator;

    Handle add(const PeerKey& key, std::shared_ptr<MuxSession> mux);
    void remove(Handle handle);
    // Closes every session whose key `settings.clients` does not list; returns how many.
    std::size_t closeRevoked(const Settings& settings);
    std::size_t size() const { return entries_.size(); }

    // Counts a new stream of the session whose counts are `session` for the
    // client `key`; none when one of the caps is reached.
    std::optional<StreamAdmission> admitStream(const std::shared_ptr<StreamCounts>& session, const PeerKey& key);

private:
    std::list<Entry> entries_;
    std::map<PeerKey, std::weak_ptr<StreamCounts>> clients_;
};

// True when `settings.clients` lists the key.
bool clientListed(const Settings& settings, const PeerKey& key);

// The keys the server's ports take datagrams under: tKey, then
// previousTKeys.
TransportKeysPtr serverKeys(const Settings& settings);
// After a reload: puts the keys of `settings` in force on `ring` (and so on
// every port) when they differ from the ones in force, and logs them by
// fingerprint, with the keys whose sessions end because they are no longer
// listed. A reload that has no previous keys while none are in force changes
// nothing: tKey alone is fixed at start. False when nothing changed.
bool replaceServerKeys(TransportKeyRing& ring, const Settings& settings);

// "host:port" of a peer, an IPv6 host in brackets.
std::string endpointText(const asio::ip::udp::endpoint& endpoint);

// Binds every port of `laddr` and serves until the process is killed. A `laddr`
// that does not parse or a port that cannot be bound stops the process.
[[noreturn]] void startServer(const std::string& laddr);

// Serves one UDP port: hands every session `listener` accepts to acceptClient
// with `sessions`. When the listener's socket fails for good, closes the
// listener (its sessions end) and binds the port anew with the same keys,
// shard counts and socket buffers (KcpListener::reopen), then serves the new
// one. Before each attempt it pauses, kRebindFirstPause at first, twice as long
// after every attempt that fails (the bind, or the new socket before it
// accepted a session), at most kRebindMaxPause. Runs for ever.
inline constexpr std::chrono::milliseconds kRebindFirstPause{100};
inline constexpr std::chrono::milliseconds kRebindMaxPause{5000};
// Each accepted session takes its settings from `settings` (see acceptClient).
asio::awaitable<void> servePort(std::unique_ptr<KcpListener> listener, std::shared_ptr<ServerSessions> sessions,
                                SettingsSource settings = currentSettings);

// Runs one accepted session to its end; closes it on every way out. While it is
// authenticated, it is one of `sessions`. A client key that `clients` does not
// list gets a log line with the key and the peer's address, after the
// handshake's own warning. The session's keys, key check, profile and
// multiplexer settings come from one snapshot of `settings` taken at its start;
// once it is up it checks its client's key against the record then in force,
// and each stream's relay gets the record in force when the stream comes.
asio::awaitable<void> acceptClient(std::shared_ptr<KcpSession> session, std::shared_ptr<ServerSessions> sessions,
                                   SettingsSource settings = currentSettings);

}  // namespace qel
