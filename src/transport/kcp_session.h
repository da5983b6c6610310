// KcpSession: one reliable, ordered byte stream to a peer over UDP, carried by a
// KCP engine inside the datagram layer (FEC and the AES-256-GCM envelope).
//
//   write -> cut at MSS, one message per piece -> engine -> outbound path (FEC,
//            seal) -> send queue (at most 2048 datagrams) -> socket
//   socket -> [client: own socket, source filter | server: the listener's socket,
//            demultiplexed] -> inbound path (open, FEC) -> engine -> read
//
// All state lives on the I/O thread that opened (or accepted) the session; every
// call is made there. A session works in the background from the start
// (receiving, acknowledging, retransmitting, flushing every `interval` ms) until
// it is closed; it never ends by itself. The handle owns the session: destroying
// it closes the session.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "config/profile.h"
#include "transport/datagram_cipher.h"
#include "transport/kcp_engine.h"
#include "transport/kcp_socket.h"
#include "util/byte_stream.h"

namespace qel {

namespace detail {
class KcpSessionDriver;
}

class KcpSession final : public ByteStream {
public:
    // Resolves "host:port" once, opens an own socket of `network` on an ephemeral
    // port (IPv4 for an IPv4 or v4-mapped server, dual-stack otherwise), picks a
    // random conv and starts receiving. Sends nothing until the first write.
    // dataShards 0 and parityShards 0: FEC off. `buffers`: the socket's buffer
    // sizes (0: the system's). A host name is looked up through `dnsServer`
    // (empty: the hosts file only). Fails when resolution or the socket fails.
    static asio::awaitable<std::pair<std::unique_ptr<KcpSession>, std::error_code>> open(
        std::string address, DatagramCipherPtr cipher, int dataShards, int parityShards,
        SocketBuffers buffers = {}, std::shared_ptr<DatagramNetwork> network = udpNetwork(),
        std::string dnsServer = {});

    explicit KcpSession(std::shared_ptr<detail::KcpSessionDriver> core);
    ~KcpSession() override;
    KcpSession(const KcpSession&) = delete;
    KcpSession& operator=(const KcpSession&) = delete;

    // Bytes of exactly one message (its rest when an earlier read took part of
    // it). Data that has arrived is returned even after the deadline or close.
    asio::awaitable<std::pair<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) override;
    asio::awaitable<std::error_code> write(std::span<const std::uint8_t> bytes) override;
    asio::awaitable<std::error_code> writeGathered(std::span<const std::span<const std::uint8_t>> parts) override;
    // The header cut by itself, the payload's parts cut at MSS as one buffer.
    asio::awaitable<std::error_code> writeHeaded(std::span<const std::uint8_t> header,
                                                 std::span<const std::span<const std::uint8_t>> payload) override;
    // The write rule with its count: waits for its turn and for the send window
    // (in flight + queued below sndwnd), then queues every buffer, each cut by
    // itself at MSS, and flushes. Returns the total length.
    asio::awaitable<std::pair<std::size_t, std::error_code>> writeBuffers(
        std::span<const std::span<const std::uint8_t>> parts);
    void setDeadline(Deadline when) override;
    // The engine's smoothed round-trip time (whole milliseconds; zero before the first sample).
    Clock::duration roundTripTime() const override;
    // Adaptive sending: what leaves within a few milliseconds at the pacing rate.
    std::size_t preferredWriteLimit() const override;
    // One last best-effort flush, then closed: waiters get the closed error, the
    // datagrams still queued are dropped. A second close returns the closed error.
    std::error_code close() override;

    // min(mtu, 1472) less the datagram overhead; false (nothing changed) when the
    // KCP MTU would be 24 bytes or less.
    bool setMtu(int mtu);
    // Negative = unchanged; nodelay sets the minimum RTO; interval 10..5000 ms.
    void setNoDelay(int nodelay, int interval, int resend, int nc);
    void setAckNoDelay(bool on);
    // <= 0 = unchanged.
    void setWindows(int sndwnd, int rcvwnd);
    // Adaptive sending: paced at the measured delivery rate, losses found by
    // time, a probe of a lost tail, parity that follows loss; `sendCap` caps
    // the send window. Off (the start): the protocol's rules as the profile
    // sets them, every parity shard.
    void setAdaptive(bool on, std::uint32_t sendCap = kcpimpl::adaptiveSendCap);
    // Socket buffers that grow with the session's sending and receiving
    // rates, up to `caps` (0: that side left as it is).
    void setAdaptiveBuffers(SocketBuffers caps);

    // The peer passed the session handshake. A server session sends without
    // the limit of unvalidated peers from now on, and a new conversation from
    // its address may replace it only once that one has passed it too. No
    // effect on a client session.
    void markAuthenticated();

    std::uint32_t conv() const;
    asio::ip::udp::endpoint remoteEndpoint() const;
    // The socket's local address (the listener's for a server session).
    asio::ip::udp::endpoint localEndpoint() const;
    std::size_t mss() const;
    KcpEngine::Stats stats() const;
    // Datagrams dropped because the send queue was full.
    std::uint64_t sendQueueDrops() const;

private:
    std::shared_ptr<detail::KcpSessionDriver> core_;
};

}  // namespace qel
