// One KCP session behind its KcpSession handle, shared with the session's
// background tasks (flush timer, the client's receive loop) and, for a server
// session, with its listener. Internal to the transport.
//
// The session's rules (reads of one message, the writer's turn and the send
// window, the deadline, close, the send allowance of an unvalidated server
// session) live in KcpSessionRules, which does no I/O and reads no clock. This
// class is its I/O side: it calls the rules with the time of each step (one
// Clock::now, from which the rules derive the KCP clock), drains their send queue into the socket, waits on
// the events they name, runs the flush timer and the client's receive loop,
// and tells the listener (SessionOwner) of close and validation.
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
#include "transport/kcp_session_rules.h"
#include "transport/kcp_socket.h"
#include "transport/socket_buffers.h"
#include "util/async_event.h"
#include "util/bytes.h"
#include "util/deadline.h"
#include "util/stats.h"

namespace qel::detail {

// Adaptive socket buffers hold kBufferTimeMs of the session's rates, looked
// at every kBufferRateSpanMs, starting above a size the system gives anyway.
inline constexpr std::uint64_t kBufferTimeMs = 50;
inline constexpr std::uint64_t kBufferRateSpanMs = 200;
inline constexpr int kMinAdaptiveBuffer = 262144;

// What a server session needs from its listener.
class SessionOwner {
public:
    virtual ~SessionOwner() = default;
    virtual void sessionClosed(const asio::ip::udp::endpoint& remote, const class KcpSessionDriver* session) = 0;
    // The session's peer passed the session handshake.
    virtual void sessionAuthenticated(const asio::ip::udp::endpoint& remote, const class KcpSessionDriver* session) = 0;
};

class KcpSessionDriver : public std::enable_shared_from_this<KcpSessionDriver> {
public:
    // Null when the shard counts are unusable. `owner` is null for a client session.
    static std::shared_ptr<KcpSessionDriver> create(asio::any_io_executor executor,
                                                    DatagramSocketPtr socket,
                                                    asio::ip::udp::endpoint remote, std::uint32_t conv,
                                                    DatagramCipherPtr cipher, int dataShards, int parityShards,
                                                    std::shared_ptr<SessionOwner> owner);
    ~KcpSessionDriver();

    // Starts the flush timer and, for a client session, the receive loop.
    void start();

    // --- the user's operations ---------------------------------------------------------
    asio::awaitable<std::pair<std::size_t, std::error_code>> read(std::span<std::uint8_t> into);
    // `lastBufferFrom`: as for KcpSessionRules::write.
    asio::awaitable<std::pair<std::size_t, std::error_code>> write(std::span<const std::span<const std::uint8_t>> parts,
                                                                    std::size_t lastBufferFrom = SIZE_MAX);
    void setDeadline(Deadline when);
    std::error_code close();
    bool setMtu(int mtu);
    void setNoDelay(int nodelay, int interval, int resend, int nc);
    void setAckNoDelay(bool on);
    void setWindows(int sndwnd, int rcvwnd);
    void setAdaptive(bool on, std::uint32_t sendCap);
    // Socket buffers that follow the session's rates (adaptive sending), up to
    // `caps`; a side of 0 is left alone.
    void setAdaptiveBuffers(SocketBuffers caps);

    std::uint32_t conv() const { return rules_->conv(); }
    const asio::ip::udp::endpoint& remote() const { return remote_; }
    asio::ip::udp::endpoint localEndpoint() const;
    std::size_t mss() const { return rules_->mss(); }
    std::size_t preferredWriteBytes() const { return rules_->preferredWriteBytes(); }
    KcpEngine::Stats stats() const { return rules_->stats(); }
    std::uint32_t smoothedRtt() const { return rules_->smoothedRtt(); }
    std::uint64_t sendQueueDrops() const { return rules_->sendQueueDrops(); }
    bool closed() const { return rules_->closed(); }

    // --- the listener's side ------------------------------------------------------------
    // Datagrams of one receive batch: begin, any number of plaintexts, end.
    void beginInput();
    // The clocks now, for the rules (the listener takes them once per batch).
    static SessionTime now();
    void inputPlaintext(std::span<const std::uint8_t> plaintext, const SessionTime& t);
    void endInput(const SessionTime& t);
    bool inBatch() const { return rules_->inBatch(); }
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
    bool authenticated() const { return rules_->authenticated(); }
    // The session's datagram key (the one its first datagram came under).
    const DatagramCipher& cipher() const { return *cipher_; }

private:
    KcpSessionDriver(asio::any_io_executor executor, DatagramSocketPtr socket,
                     asio::ip::udp::endpoint remote, std::unique_ptr<KcpSessionRules> rules,
                     DatagramCipherPtr cipher, std::shared_ptr<SessionOwner> owner);

    static asio::awaitable<void> flushLoop(std::shared_ptr<KcpSessionDriver> self);
    static asio::awaitable<void> receiveLoop(std::shared_ptr<KcpSessionDriver> self);

    void pump();
    // Adds what the rules counted to the statistics, then wakes the waiters.
    void wake(Wakes wakes);
    // Adds what the rules counted since the last time to the statistics.
    void addCounts();
    // After the rules ran the engine: send what it produced, wake whoever can go on.
    // `t`: the clocks of the step, when it may have given the engine work
    // sooner than the flush timer is set for.
    void afterEngine(Wakes wakes, const SessionTime* t = nullptr);
    std::error_code shutdown(bool notifyOwner);
    void growBuffers(const SessionTime& t);

    asio::any_io_executor executor_;
    DatagramSocketPtr socket_;
    asio::ip::udp::endpoint remote_;
    std::unique_ptr<KcpSessionRules> rules_;
    DatagramCipherPtr cipher_;
    std::shared_ptr<SessionOwner> owner_;  // null for a client session

    bool sendWaiting_ = false;  // a wait for the socket to take more is armed

    // Adaptive socket buffers: the caps, what was asked so far, the bytes
    // received since the rates were last looked at.
    SocketBuffers bufferCaps_{};
    SocketBuffers askedBuffers_{};
    std::uint64_t receivedSince_ = 0;
    std::uint64_t ratesAtMs_ = 0;

    asio::steady_timer flushTimer_;
    bool timerArmed_ = false;       // the flush loop waits on flushTimer_
    bool armedIdle_ = false;        // for an idle engine's long sleep
    bool adaptive_ = false;         // adaptive sending (setAdaptive)
    std::uint32_t armedAtMs_ = 0;   // until then (KCP clock)
    AsyncEvent readable_;   // data arrived, or closed / failed / deadline changed
    AsyncEvent writable_;   // the send window opened, or closed / failed / deadline changed
    AsyncEvent turnFreed_;  // the writer in turn finished
    stats::SrttShare srttShare_;  // this session's smoothed round-trip time, while it is open
};

}  // namespace qel::detail
