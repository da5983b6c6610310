/*
 * Moves datagrams between a DatagramSocket and memory in batches. Receiving fills fixed buffers
 * and hands out views of them; draining turns the front of a SendQueue into messages whose iovecs
 * point into the queue, and joins equal-sized datagrams for the kernel to cut where it can. A
 * datagram leaves the queue after the socket took it, or after a failure that counts as loss, so a
 * call that would block keeps the rest in order for the next drain. One flag for the whole process
 * remembers a refusal of segmentation offload.
 */
#include "transport/kcp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>

#include <cerrno>
#include <cstring>

namespace qel {

bool socketGone(int err) { return err == EBADF || err == ENOTSOCK || err == EFAULT; }

// ---------------------------------------------------------------------------------

RecvBatch::RecvBatch() : buffers_(kcpio::recvBatch), received_(kcpio::recvBatch) {}

// The returned spans point into buffers_, so they hold only until the next call on the same batch
// overwrites them.
std::span<ReceivedDatagram> RecvBatch::receive(DatagramSocket& socket, std::error_code& ec) {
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
        // The kernel replaces this with the length of the sender's address, so it must hold the
        // full size again before each call.
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int n;
    do {
        n = socket.receiveMany(msgs.data(), kcpio::recvBatch);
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
            // received_ is reused, so without this the entry would keep the sender of an earlier
            // batch.
            r.from = asio::ip::udp::endpoint();
        }
    }
    return std::span<ReceivedDatagram>(received_.data(), static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------------

namespace {

// Whether the kernel takes UDP segmentation offload on send; cleared at the first refusal.
std::atomic<bool> gsoUsable{true};

constexpr std::size_t kMaxGsoSegments = 64;
// Below the 65507 bytes that one UDP payload over IPv4 can hold, because a joined message passes
// as a single datagram until it is cut.
constexpr std::size_t kMaxGsoBytes = 65000;
constexpr std::size_t kPacketsPerCall = 256;

}  // namespace

bool drainSendQueue(SendQueue& queue, DatagramSocket& socket, const asio::ip::udp::endpoint& to, std::error_code& ec,
                    std::size_t* allowance) {
    ec.clear();
    std::array<mmsghdr, kcpio::sendBatch> msgs;
    std::array<std::size_t, kcpio::sendBatch> counts{};  // datagrams in each message
    std::array<iovec, kPacketsPerCall> iovs;
    struct alignas(cmsghdr) Control {
        std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    };
    std::array<Control, kcpio::sendBatch> controls;
    while (!queue.empty()) {
        const bool gso = gsoUsable.load(std::memory_order_relaxed);
        // With an allowance, only the datagrams that fit in it, one per message.
        std::size_t fitting = queue.size();
        if (allowance) {
            // With 3000 bytes of room and datagrams of 1400, 1400 and 600, two fit and leave 200.
            // Counting stops there, so a smaller datagram further back does not overtake the one
            // that has to wait.
            std::size_t room = *allowance;
            fitting = 0;
            while (fitting < queue.size() && queue.at(fitting).size() <= room) room -= queue.at(fitting++).size();
            if (fitting == 0) return false;
        }
        std::size_t nmsg = 0, npkt = 0;
        // One message per run of equal-sized datagrams (the last of a run may be
        // shorter): the kernel cuts it into those datagrams again.
        while (npkt < fitting && nmsg < kcpio::sendBatch && npkt < kPacketsPerCall) {
            const std::size_t first = npkt;
            const std::size_t size = queue.at(first).size();
            std::size_t bytes = 0;
            // The first datagram goes in unconditionally, so no message is empty. Sizes 1400,
            // 1400, 900, 1400 give one message of the first three: the 900 may join, but then ends
            // the run, and the last 1400 starts a new message.
            do {
                iovs[npkt].iov_base = queue.at(npkt).data();
                iovs[npkt].iov_len = queue.at(npkt).size();
                bytes += queue.at(npkt).size();
                ++npkt;
            } while (gso && !allowance && npkt < queue.size() && npkt < kPacketsPerCall && npkt - first < kMaxGsoSegments &&
                     queue.at(npkt - 1).size() == size && queue.at(npkt).size() <= size &&
                     bytes + queue.at(npkt).size() <= kMaxGsoBytes);
            mmsghdr& m = msgs[nmsg];
            // The array starts uninitialised and is filled again each round; a control pointer
            // left from an earlier round would have a single datagram treated as a joined one.
            m = mmsghdr{};
            m.msg_hdr.msg_iov = &iovs[first];
            m.msg_hdr.msg_iovlen = npkt - first;
            m.msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            m.msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
            if (npkt - first > 1) {
                m.msg_hdr.msg_control = controls[nmsg].bytes;
                m.msg_hdr.msg_controllen = sizeof(controls[nmsg].bytes);
                cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto segment = static_cast<std::uint16_t>(size);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
            counts[nmsg] = npkt - first;
            ++nmsg;
        }
        int sent = socket.sendMany(msgs.data(), static_cast<unsigned>(nmsg));
        if (sent < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            // Nothing has been popped for this call, so the next drain starts with the same
            // datagram.
            if (err == EAGAIN || err == EWOULDBLOCK) return false;
            // sendmmsg reports an error only when its first message failed, so the error belongs
            // to counts[0]. Only a joined message can have been refused for its offload; after the
            // retry each message holds one datagram and this branch is not taken again.
            if (counts[0] > 1 && (err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT)) {
                gsoUsable.store(false, std::memory_order_relaxed);  // send them one by one from now on
                continue;
            }
            if (socketGone(err)) {
                ec = std::error_code(err, std::system_category());
                return false;
            }
            // ENOBUFS, no route while a host roams, a firewall refusing for a
            // moment: the datagram is lost, as on a lossy link, and KCP sends
            // its segments again later.
            for (std::size_t i = 0; i < counts[0]; ++i) queue.popFront(allowance);
            continue;
        }
        // The socket may take fewer messages than offered. The others stay at the front of the
        // queue, and the next round builds its messages anew from there.
        for (int m = 0; m < sent; ++m)
            for (std::size_t i = 0; i < counts[static_cast<std::size_t>(m)]; ++i) queue.popFront(allowance);
    }
    // Keep a few spare buffers, not a burst's worth.
    queue.trimSpare();
    return true;
}

}  // namespace qel
