#include "transport/kcp_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qel {

namespace {

const auto processStart = std::chrono::steady_clock::now();

}  // namespace

std::uint32_t kcpClockMs() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - processStart);
    return static_cast<std::uint32_t>(ms.count());
}

std::uint64_t monotonicMs() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(ms.count());
}

// ---------------------------------------------------------------------------------

RecvBatch::RecvBatch() : buffers_(kcpio::recvBatch), received_(kcpio::recvBatch) {}

std::span<ReceivedDatagram> RecvBatch::receive(asio::ip::udp::socket& socket, std::error_code& ec) {
    ec.clear();
    std::array<mmsghdr, kcpio::recvBatch> msgs{};
    std::array<iovec, kcpio::recvBatch> iovs{};
    std::array<sockaddr_storage, kcpio::recvBatch> addrs{};
    for (std::size_t i = 0; i < kcpio::recvBatch; ++i) {
        iovs[i].iov_base = buffers_[i].data();
        iovs[i].iov_len = buffers_[i].size();
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int n;
    do {
        n = ::recvmmsg(socket.native_handle(), msgs.data(), kcpio::recvBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec = std::error_code(errno, std::system_category());
        return {};
    }
    for (int i = 0; i < n; ++i) {
        auto& r = received_[static_cast<std::size_t>(i)];
        const auto& h = msgs[static_cast<std::size_t>(i)];
        r.bytes = std::span<std::uint8_t>(buffers_[static_cast<std::size_t>(i)].data(), h.msg_len);
        r.truncated = (h.msg_hdr.msg_flags & MSG_TRUNC) != 0;
        std::size_t alen = std::min<std::size_t>(h.msg_hdr.msg_namelen, sizeof(sockaddr_storage));
        if (alen <= r.from.capacity()) {
            std::memcpy(r.from.data(), &addrs[static_cast<std::size_t>(i)], alen);
            r.from.resize(alen);
        } else {
            r.from = asio::ip::udp::endpoint();
        }
    }
    return std::span<ReceivedDatagram>(received_.data(), static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------------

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

void SendQueue::clear() {
    while (!queue_.empty()) {
        spare_.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
}

bool SendQueue::drain(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to, std::error_code& ec) {
    ec.clear();
    std::array<mmsghdr, kcpio::sendBatch> msgs{};
    std::array<iovec, kcpio::sendBatch> iovs{};
    while (!queue_.empty()) {
        std::size_t n = std::min(queue_.size(), kcpio::sendBatch);
        for (std::size_t i = 0; i < n; ++i) {
            iovs[i].iov_base = queue_[i]->bytes.data();
            iovs[i].iov_len = queue_[i]->len;
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
        }
        int sent = ::sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            if (errno == ENOBUFS) {
                // The kernel dropped it on the way out, as a lossy link would.
                spare_.push_back(std::move(queue_.front()));
                queue_.pop_front();
                continue;
            }
            ec = std::error_code(errno, std::system_category());
            return false;
        }
        for (int i = 0; i < sent; ++i) {
            spare_.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }
    // Keep a few spare buffers, not a burst's worth.
    if (spare_.size() > 256) spare_.resize(256);
    return true;
}

}  // namespace qel
