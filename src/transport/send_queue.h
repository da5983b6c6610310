// The datagrams a session has made and not yet handed to its socket: a plain
// queue with no I/O of its own, so that the session's rules can fill it and
// the socket side (drainSendQueue in kcp_socket.h) can empty it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "transport/datagram_cipher.h"

namespace qel {

namespace kcpio {
inline constexpr std::size_t sendQueueLimit = 2048;  // datagrams waiting per session
}  // namespace kcpio

// Datagrams waiting to be sent to one peer, in order, at most sendQueueLimit.
class SendQueue {
public:
    // Copies the datagram in; false (dropped) when the queue is full.
    bool push(std::span<const std::uint8_t> datagram);
    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    void clear();
    // The i-th oldest datagram waiting (i < size()).
    std::span<std::uint8_t> at(std::size_t i) { return {queue_[i]->bytes.data(), queue_[i]->len}; }
    // Bytes of the oldest datagram waiting (0 when none).
    std::size_t frontSize() const { return queue_.empty() ? 0 : queue_.front()->len; }
    // The oldest datagram is done with (sent or lost); with `allowance`, its
    // bytes leave that allowance.
    void popFront(std::size_t* allowance = nullptr);
    // Keeps a few spare buffers, not a burst's worth.
    void trimSpare();

private:
    struct Packet {
        std::uint16_t len = 0;
        std::array<std::uint8_t, kMaxDatagramSize> bytes;
    };

    std::deque<std::unique_ptr<Packet>> queue_;
    std::vector<std::unique_ptr<Packet>> spare_;
};

}  // namespace qel
