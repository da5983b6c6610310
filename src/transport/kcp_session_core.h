// The state of one KCP session behind its KcpSession handle, shared with the
// session's background tasks (flush timer, the client's receive loop) and, for a
// server session, with its listener. Internal to the transport.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include "transport/datagram_path.h"
#include "transport/kcp_engine.h"
#include "transport/kcp_socket.h"
#include "util/async_event.h"
#include "util/bytes.h"
#include "util/deadline.h"
#include "util/stats.h"

namespace qel::detail {

// What a server session needs from its listener.
class SessionOwner {
public:
    virtual ~SessionOwner() = default;
    virtual void sessionClosed(const asio::ip::udp::endpoint& remote, const class KcpSessionCore* session) = 0;
    // The session's peer passed the session handshake.
    virtual void sessionAuthenticated(const asio::ip::udp::endpoint& remote, const class KcpSessionCore* session) = 0;
};

// Until its peer has passed the session handshake, a server session sends it
// at most this many times the bytes received from it: a datagram replayed
// from a forged source address draws no flood towards that address.
inline constexpr std::uint64_t kUnvalidatedSendFactor = 3;
// Datagrams an unvalidated session holds back for want of that allowance;
// beyond them it drops the newest (KCP sends its segments again).
inline constexpr std::size_t kUnvalidatedHeldDatagrams = 64;

class KcpSessionCore : public std::enable_shared_from_this<KcpSessionCore> {
public:
    // Null when the shard counts are unusable. `owner` is null for a client session.
    static std::shared_ptr<KcpSessionCore> create(asio::any_io_executor executor,
                                                  DatagramSocketPtr socket,
                                                  asio::ip::udp::endpoint remote, std::uint32_t conv,
                                                  DatagramCipherPtr cipher, int dataShards, int parityShards,
                                                  std::shared_ptr<SessionOwner> owner);
    ~KcpSessionCore();

    // Starts the flush timer and, for a client session, the receive loop.
    void start();

    // --- the user's operations ---------------------------------------------------------
    asio::awaitable<std::pair<std::size_t, std::error_code>> read(std::span<std::uint8_t> into);
    asio::awaitable<std::pair<std::size_t, std::error_code>> write(std::span<const std::span<const std::uint8_t>> parts);
    void setDeadline(Deadline when);
    std::error_code close();
    bool setMtu(int mtu);
    void setNoDelay(int nodelay, int interval, int resend, int nc);
    void setAckNoDelay(bool on);
    void setWindows(int sndwnd, int rcvwnd);

    std::uint32_t conv() const { return engine_.conv(); }
    const asio::ip::udp::endpoint& remote() const { return remote_; }
    asio::ip::udp::endpoint localEndpoint() const;
    std::size_t mss() const { return static_cast<std::size_t>(engine_.mss()); }
    KcpEngine::Stats stats() const { return engine_.stats(); }
    std::uint64_t sendQueueDrops() const { return queueDrops_; }
    bool closed() const { return closed_; }

    // --- the listener's side ------------------------------------------------------------
    // Datagrams of one receive batch: begin, any number of plaintexts, end.
    void beginInput();
    void inputPlaintext(std::span<const std::uint8_t> plaintext, std::uint32_t now);
    void endInput(std::uint32_t now);
    bool inBatch() const { return inBatch_; }
    // The shared socket failed on receiving: reads report it from now on.
    void failReceive(std::error_code ec);
    // Closed by the listener (a new conversation from the same address, or the
    // listener's own close): as close(), without calling back.
    void closeByListener();
    // A datagram of `bytes` from the peer arrived (counted before validation).
    void countReceived(std::size_t bytes);
    // The peer passed the session handshake: no more send allowance; the
    // listener is told.
    void markAuthenticated();
    bool authenticated() const { return authenticated_; }

private:
    KcpSessionCore(asio::any_io_executor executor, DatagramSocketPtr socket,
                   asio::ip::udp::endpoint remote, std::uint32_t conv, std::unique_ptr<OutboundPath> out,
                   std::unique_ptr<InboundPath> in, std::shared_ptr<SessionOwner> owner);

    static asio::awaitable<void> flushLoop(std::shared_ptr<KcpSessionCore> self);
    static asio::awaitable<void> receiveLoop(std::shared_ptr<KcpSessionCore> self);

    void onOutput(ByteSpan kcp);
    void pump();
    void afterEngine();
    std::error_code shutdown(bool notifyOwner);

    asio::any_io_executor executor_;
    DatagramSocketPtr socket_;
    asio::ip::udp::endpoint remote_;
    std::unique_ptr<OutboundPath> out_;
    std::unique_ptr<InboundPath> in_;
    std::shared_ptr<SessionOwner> owner_;  // null for a client session
    KcpEngine engine_;

    SendQueue sendQueue_;
    bool sendWaiting_ = false;  // a wait for the socket to take more is armed
    std::uint64_t queueDrops_ = 0;

    asio::steady_timer flushTimer_;
    AsyncEvent readable_;   // data arrived, or closed / failed / deadline changed
    AsyncEvent writable_;   // the send window opened, or closed / failed / deadline changed
    AsyncEvent turnFreed_;  // the writer in turn finished
    bool writing_ = false;
    bool inBatch_ = false;
    stats::SrttShare srttShare_;  // this session's smoothed round-trip time, while it is open

    Deadline deadline_;
    bool closed_ = false;
    std::error_code readError_;
    std::error_code writeError_;

    // Server sessions before validation: bytes received from and sent to the peer.
    bool authenticated_ = false;
    std::uint64_t receivedBytes_ = 0;
    std::uint64_t sentBytes_ = 0;

    Bytes partial_;  // the message being read, from partialOffset_
    std::size_t partialOffset_ = 0;
};

}  // namespace qel::detail
