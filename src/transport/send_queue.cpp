/*
 * Recycles packet buffers between a pool of spares and a bounded FIFO of outgoing datagrams. A
 * packet pushed on a full queue, or popped from the front, returns to the pool, where the next
 * take() finds it.
 */
#include "transport/send_queue.h"

#include <utility>

namespace qel {

PacketPtr PacketPool::take() {
    if (spare_.empty()) {
        ++made_;
        return std::make_unique<Packet>();
    }
    PacketPtr p = std::move(spare_.back());
    spare_.pop_back();
    return p;
}

void PacketPool::give(PacketPtr packet) {
    if (packet) spare_.push_back(std::move(packet));
}

void PacketPool::trim(std::size_t keep) {
    if (spare_.size() > keep) spare_.resize(keep);
}

SendQueue::SendQueue(std::shared_ptr<PacketPool> pool)
    : pool_(pool ? std::move(pool) : std::make_shared<PacketPool>()) {}

bool SendQueue::push(PacketPtr datagram) {
    if (queue_.size() >= kcpio::sendQueueLimit) {
        pool_->give(std::move(datagram));
        return false;
    }
    queue_.push_back(std::move(datagram));
    return true;
}

void SendQueue::popFront(std::size_t* allowance) {
    // Read the length before the move below empties the front pointer; the queue must not be empty
    // here.
    if (allowance) *allowance -= queue_.front()->len;
    pool_->give(std::move(queue_.front()));
    queue_.pop_front();
}

void SendQueue::clear() {
    while (!queue_.empty()) popFront();
}

}  // namespace qel
