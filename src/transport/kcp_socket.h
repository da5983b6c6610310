// Batched, non-blocking datagram I/O for KCP sessions and listeners: recvmmsg and
// sendmmsg on the native handle of an Asio UDP socket, plus the clocks of the
// transport. Used only on the I/O thread.
#pragma once

#include <asio/ip/udp.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "transport/datagram_cipher.h"

namespace qel {

// Milliseconds since the process started, wrapping at 2^32: the KCP `ts` clock.
std::uint32_t kcpClockMs();
// Milliseconds on the monotonic clock (the FEC encoder's 500 ms rule).
std::uint64_t monotonicMs();

// Implementation choices of the socket layer.
namespace kcpio {
inline constexpr std::size_t recvBatch = 32;     // datagrams per recvmmsg call
inline constexpr std::size_t sendBatch = 64;     // datagrams per sendmmsg call
inline constexpr std::size_t batchesPerTurn = 8; // recv batches before yielding to other tasks
inline constexpr std::size_t sendQueueLimit = 2048;  // datagrams waiting per session
}  // namespace kcpio

// One received datagram of a batch.
struct ReceivedDatagram {
    std::span<std::uint8_t> bytes;
    asio::ip::udp::endpoint from;
    bool truncated;  // longer than the 1472-byte buffer: damaged
};

// Receive buffers for one socket, reused for every batch.
class RecvBatch {
public:
    RecvBatch();
    // Reads up to recvBatch datagrams without blocking. Empty with no error when
    // nothing is waiting; a failure of the socket as the error.
    std::span<ReceivedDatagram> receive(asio::ip::udp::socket& socket, std::error_code& ec);

private:
    std::vector<std::array<std::uint8_t, kMaxDatagramSize>> buffers_;
    std::vector<ReceivedDatagram> received_;
};

// Datagrams waiting to be sent to one peer, in order, at most sendQueueLimit.
class SendQueue {
public:
    // Copies the datagram in; false (dropped) when the queue is full.
    bool push(std::span<const std::uint8_t> datagram);
    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    void clear();
    // Sends as many as the socket takes now. Returns true when the queue emptied
    // or false when the socket would block (ec clear) or failed (ec set).
    bool drain(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to, std::error_code& ec);

private:
    struct Packet {
        std::uint16_t len = 0;
        std::array<std::uint8_t, kMaxDatagramSize> bytes;
    };
    std::deque<std::unique_ptr<Packet>> queue_;
    std::vector<std::unique_ptr<Packet>> spare_;
};

}  // namespace qel
