// The server side: one KcpListener per UDP port of `laddr`, one task per
// listener accepting sessions, and one session task per accepted session
// (acceptClient): the session handshake, the configured tuning profile, a
// server-role multiplexer, and one relay per stream the client opens. A reload
// that removes a client's key from `clients` closes that client's sessions
// (ServerSessions).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "config/settings.h"
#include "message/handshake.h"
#include "mux/mux_session.h"
#include "transport/kcp_session.h"

namespace qel {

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
    };
    using Handle = std::list<Entry>::iterator;

    Handle add(const PeerKey& key, std::shared_ptr<MuxSession> mux);
    void remove(Handle handle);
    // Closes every session whose key `settings.clients` does not list; returns how many.
    std::size_t closeRevoked(const Settings& settings);
    std::size_t size() const { return entries_.size(); }

private:
    std::list<Entry> entries_;
};

// True when `settings.clients` lists the key.
bool clientListed(const Settings& settings, const PeerKey& key);

// Binds every port of `laddr` and serves until the process is killed. A `laddr`
// that does not parse or a port that cannot be bound stops the process.
[[noreturn]] void startServer(const std::string& laddr);

// Runs one accepted session to its end; closes it on every way out. While it is
// authenticated, it is one of `sessions`.
asio::awaitable<void> acceptClient(std::shared_ptr<KcpSession> session, std::shared_ptr<ServerSessions> sessions);

}  // namespace qel
