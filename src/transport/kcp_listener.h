// KcpListener: a server's UDP port. One socket receives the datagrams of every
// client of the port; each is opened under the listener's transport keys
// (transport_keys.h: tKey, and any previous keys; a session keeps the key its
// first datagram came under and seals under it) and sorted into a session by
// its source address and conversation id:
//
//   known address, same conv (or none in the datagram) -> that session
//   known address, other conv: sn 0 -> a new session; it replaces the old one
//                              at once while the old one has not passed the
//                              session handshake (KcpSession::markAuthenticated),
//                              else it runs beside it and the old one is closed
//                              when the new one has passed it; any other sn ->
//                              discarded (a late datagram)
//   new address with a conv, room in the 128-place pending queue -> new session,
//                              queued for accept; otherwise discarded
//
// Sessions that have not passed the handshake are capped (per source address
// and in total), and each sends its peer at most three times the bytes it
// received from it until then. The sorting and the half-open counts are
// ConversationTable's (conversation_table.h); the listener reads the socket,
// creates, closes and queues the sessions the table names, and counts drops.
//
// Parity shards and short data shards carry no conv, so they never open a
// session. Sessions share the socket for sending; a closed session leaves the
// table, so a later datagram from its address opens a new one. All on the I/O
// thread that listened; destroying the handle closes the listener.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "transport/datagram_cipher.h"
#include "transport/kcp_session.h"
#include "transport/transport_keys.h"

namespace qel {

namespace detail {
class KcpListenerDriver;
}

// Implementation limits of the listener.
inline constexpr std::size_t kAcceptQueueSize = 128;
inline constexpr std::size_t kMaxHalfOpenSessions = 256;    // not yet validated, in total
inline constexpr std::size_t kMaxHalfOpenPerAddress = 32;   // of them, from one IP address

class KcpListener {
public:
    // Binds "host:port" (empty host: all interfaces) on `network`. Sessions it
    // creates get the cipher and the shard counts (0 and 0: FEC off). Fails when
    // resolution or binding fails (for instance, the port is in use). `buffers`:
    // the socket's buffer sizes (0: the system's). A host name is looked up
    // through `dnsServer` (empty: the hosts file only).
    static asio::awaitable<std::pair<std::unique_ptr<KcpListener>, std::error_code>> listen(
        std::string address, DatagramCipherPtr cipher, int dataShards, int parityShards, SocketBuffers buffers = {},
        std::shared_ptr<DatagramNetwork> network = udpNetwork(), std::string dnsServer = {});
    // The same with the keys of a ring: the ones in force at each datagram;
    // when the ring's keys are replaced, the sessions on a key it no longer
    // holds are closed.
    static asio::awaitable<std::pair<std::unique_ptr<KcpListener>, std::error_code>> listen(
        std::string address, std::shared_ptr<TransportKeyRing> keys, int dataShards, int parityShards,
        SocketBuffers buffers = {}, std::shared_ptr<DatagramNetwork> network = udpNetwork(),
        std::string dnsServer = {});

    explicit KcpListener(std::shared_ptr<detail::KcpListenerDriver> core);
    ~KcpListener();
    KcpListener(const KcpListener&) = delete;
    KcpListener& operator=(const KcpListener&) = delete;

    // The oldest pending session; waits for one. The socket's receive error once
    // it failed; the closed error after close.
    asio::awaitable<std::pair<std::unique_ptr<KcpSession>, std::error_code>> accept();
    // Closes the socket and every session of the listener. A second close returns
    // the closed error.
    std::error_code close();

    // A new listener on the address and port this one was bound to, with its
    // keys, shard counts and socket buffers, for a listener whose socket has
    // failed; close this one first (its sessions end with it). Fails as binding
    // in listen() does (for instance, the port has been taken meanwhile).
    std::pair<std::unique_ptr<KcpListener>, std::error_code> reopen() const;

    // Sets the socket's buffer sizes anew when they differ from the last ones set
    // (0: left as they are).
    void setSocketBuffers(SocketBuffers buffers);

    asio::ip::udp::endpoint localEndpoint() const;
    std::size_t sessionCount() const;  // live sessions, pending ones included
    std::size_t halfOpenCount() const;  // sessions not validated yet
    std::size_t pendingCount() const;  // created, not yet accepted

private:
    std::shared_ptr<detail::KcpListenerDriver> core_;
};

}  // namespace qel
