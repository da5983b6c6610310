// The datagrams a session has made and not yet handed to its socket: a plain
// queue with no I/O of its own, so that the session's rules can fill it and
// the socket side (drainSendQueue in kcp_socket.h) can empty it.
//
// A datagram lives in one Packet from the KCP bytes on: the outbound path
// takes a packet from the pool, the engine writes its segments into it, the
// path seals it in place and the queue takes it by move; once sent (or
// dropped) it goes back to the pool for the next datagram.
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
inline constexpr std::size_t spareLimit = 256;       // spare packets a pool keeps after a burst
}  // namespace kcpio

// One datagram's buffer: the datagram is its first `len` bytes.
struct Packet {
    std::uint16_t len = 0;
    std::array<std::uint8_t, kMaxDatagramSize> bytes;

    std::span<std::uint8_t> datagram() { return {bytes.data(), len}; }
};
using PacketPtr = std::unique_ptr<Packet>;

// Spare packets of one session (its outbound path and its send queue).
class PacketPool {
public:
    // A spare packet, or a new one when there is none.
    PacketPtr take();
    void give(PacketPtr packet);
    // Keeps at most `keep` spare packets.
    void trim(std::size_t keep);
    std::size_t spare() const { return spare_.size(); }
    // Packets made so far (diagnostics and tests).
    std::size_t made() const { return made_; }

private:
    std::vector<PacketPtr> spare_;
    std::size_t made_ = 0;
};

// Datagrams waiting to be sent to one peer, in order, at most sendQueueLimit.
class SendQueue {
public:
    // Done with packets go back to `pool` (a pool of its own when null).
    explicit SendQueue(std::shared_ptr<PacketPool> pool = nullptr);

    // Takes the datagram; false when the queue is full (it goes back to the
    // pool: dropped).
    bool push(PacketPtr datagram);
    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    void clear();
    // The i-th oldest datagram waiting (i < size()).
    std::span<std::uint8_t> at(std::size_t i) { return queue_[i]->datagram(); }
    // Bytes of the oldest datagram waiting (0 when none).
    std::size_t frontSize() const { return queue_.empty() ? 0 : queue_.front()->len; }
    // The oldest datagram is done with (sent or lost); with `allowance`, its
    // bytes leave that allowance.
    void popFront(std::size_t* allowance = nullptr);
    // Keeps a few spare buffers, not a burst's worth.
    void trimSpare() { pool_->trim(kcpio::spareLimit); }
    PacketPool& pool() { return *pool_; }

private:
    std::shared_ptr<PacketPool> pool_;
    std::deque<PacketPtr> queue_;
};

}  // namespace qel
