#include "transport/send_queue.h"

#include <cstring>

namespace qel {

bool SendQueue::push(std::span<const std::uint8_t> datagram) {
    if (queue_.size() >= kcpio::sendQueueLimit || datagram.size() > kMaxDatagramSize) return false;
    std::unique_ptr<Packet> p;
    if (!spare_.empty()) {
        p = std::move(spare_.back());
        spare_.pop_back();
    } else {
        p = std::make_unique<Packet>();
    }
    p->len = static_cast<std::uint16_t>(datagram.size());
    std::memcpy(p->bytes.data(), datagram.data(), datagram.size());
    queue_.push_back(std::move(p));
    return true;
}

void SendQueue::popFront(std::size_t* allowance) {
    if (allowance) *allowance -= queue_.front()->len;
    spare_.push_back(std::move(queue_.front()));
    queue_.pop_front();
}

void SendQueue::clear() {
    while (!queue_.empty()) {
        spare_.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
}

void SendQueue::trimSpare() {
    if (spare_.size() > 256) spare_.resize(256);
}

}  // namespace qel
