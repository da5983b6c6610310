/*
 * Carries UDP datagrams between sockets inside one process. A sent message is cut into its
 * datagrams, each passes the configured link faults in MemoryNetwork, and the surviving copies
 * land in the receive queue of the socket that holds the destination address on arrival. Sockets
 * keep the network alive, while the network refers to them weakly. Queues, counts and the random
 * generator are changed without a lock, so the sockets of one network and its timers must not run
 * on several threads at once.
 */
#include "transport/memory_link.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace qel {

using asio::ip::udp;

namespace {

constexpr std::size_t kDefaultReceiveBuffer = 1 << 20;

udp::endpoint endpointOf(const msghdr& h) {
    udp::endpoint ep;
    // A missing or overlong address gives the default endpoint with port 0. bind replaces port 0,
    // so no socket holds it, and a datagram sent there ends as unreachable unless a fault drops it
    // first.
    if (!h.msg_name || h.msg_namelen > ep.capacity()) return udp::endpoint();
    std::memcpy(ep.data(), h.msg_name, h.msg_namelen);
    ep.resize(h.msg_namelen);
    return ep;
}

// The UDP_SEGMENT size a message asks for, 0 when none.
std::size_t segmentOf(msghdr& h) {
    if (!h.msg_control || h.msg_controllen < sizeof(cmsghdr)) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT && c->cmsg_len >= CMSG_LEN(sizeof(std::uint16_t))) {
            std::uint16_t size;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size;
        }
    }
    return 0;
}

}  // namespace

// Must be owned by a shared_ptr: asyncWait takes a weak pointer to the socket, and without an
// owner each wait on the timer would end as aborted.
class MemorySocket final : public DatagramSocket, public std::enable_shared_from_this<MemorySocket> {
public:
    MemorySocket(const asio::any_io_executor& executor, std::shared_ptr<MemoryNetwork> network, udp::endpoint local)
        : executor_(executor), network_(std::move(network)), local_(local), readable_(executor) {
        // The timer never runs out by itself, so a pending wait ends when take or close cancels it
        // or the socket is destroyed.
        readable_.expires_at(asio::steady_timer::time_point::max());
    }
    ~MemorySocket() override {
        if (network_) network_->unbind(local_, this);
    }

    const asio::any_io_executor& executor() const override { return executor_; }

    void asyncWait(asio::socket_base::wait_type what, std::move_only_function<void(std::error_code)> done) override {
        // Sending never blocks, so a wait for writing is over at once. So is a read wait with
        // datagrams queued: take wakes only waits already pending, and what came earlier would
        // otherwise go unnoticed.
        if (closed_ || what != asio::socket_base::wait_read || !queue_.empty()) {
            const std::error_code ec = closed_ ? make_error_code(asio::error::operation_aborted) : std::error_code{};
            // Posted, so that the handler does not run inside the caller's asyncWait.
            asio::post(executor_, [done = std::move(done), ec]() mutable { done(ec); });
            return;
        }
        // A new datagram and a close both cancel the timer and give the same timer error, so that
        // error is ignored and closed_ tells the two apart. The weak pointer keeps a pending wait
        // from prolonging the socket's life.
        readable_.async_wait([weak = weak_from_this(), done = std::move(done)](std::error_code) mutable {
            auto self = weak.lock();
            done(self && !self->closed_ ? std::error_code{} : make_error_code(asio::error::operation_aborted));
        });
    }

    int receiveMany(mmsghdr* msgs, unsigned count) override {
        if (closed_) return fail(EBADF);
        if (queue_.empty()) return fail(EAGAIN);
        unsigned n = 0;
        for (; n < count && !queue_.empty(); ++n) {
            Datagram d = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= d.bytes.size();
            msghdr& h = msgs[n].msg_hdr;
            std::size_t at = 0;
            for (std::size_t i = 0; i < h.msg_iovlen && at < d.bytes.size(); ++i) {
                const std::size_t take = std::min(h.msg_iov[i].iov_len, d.bytes.size() - at);
                std::memcpy(h.msg_iov[i].iov_base, d.bytes.data() + at, take);
                at += take;
            }
            msgs[n].msg_len = static_cast<unsigned>(at);
            // A datagram of 2000 bytes read into a 1472-byte buffer gives msg_len 1472 and
            // MSG_TRUNC. The other 528 bytes are gone, since the datagram has already left the
            // queue.
            h.msg_flags = at < d.bytes.size() ? MSG_TRUNC : 0;
            if (h.msg_name) {
                const auto len = static_cast<socklen_t>(std::min<std::size_t>(h.msg_namelen, d.from.size()));
                std::memcpy(h.msg_name, d.from.data(), len);
                h.msg_namelen = len;
            }
        }
        return static_cast<int>(n);
    }

    // Reports all messages as sent whatever becomes of them; losses and full queues show only in
    // the network's counts.
    int sendMany(mmsghdr* msgs, unsigned count) override {
        if (closed_) return fail(EBADF);
        std::vector<std::uint8_t> bytes;
        for (unsigned m = 0; m < count; ++m) {
            msghdr& h = msgs[m].msg_hdr;
            bytes.clear();
            for (std::size_t i = 0; i < h.msg_iovlen; ++i) {
                const auto* p = static_cast<const std::uint8_t*>(h.msg_iov[i].iov_base);
                bytes.insert(bytes.end(), p, p + h.msg_iov[i].iov_len);
            }
            const udp::endpoint to = MemoryNetwork::normalise(endpointOf(h));
            const udp::endpoint from = sourceFor(to);
            const std::size_t segment = segmentOf(h);
            // A segment size of 0 must not reach the loop below, which would then never advance.
            if (segment == 0 || bytes.size() <= segment) {
                network_->carry(executor_, from, to, bytes);
            } else {
                // 3700 bytes with a segment of 1400 become datagrams of 1400, 1400 and 900, and
                // each meets the link faults by itself.
                for (std::size_t at = 0; at < bytes.size(); at += segment)
                    network_->carry(executor_, from, to,
                                    std::span<const std::uint8_t>(bytes).subspan(at, std::min(segment, bytes.size() - at)));
            }
            msgs[m].msg_len = static_cast<unsigned>(bytes.size());
        }
        return static_cast<int>(count);
    }

    udp::endpoint localEndpoint(std::error_code& ec) const override {
        if (closed_) {
            ec = make_error_code(asio::error::bad_descriptor);
            return {};
        }
        ec.clear();
        return local_;
    }

    void close(std::error_code& ec) override {
        ec.clear();
        if (closed_) return;
        closed_ = true;
        queue_.clear();
        queuedBytes_ = 0;
        readable_.cancel();
        // Frees the address at once, even while others still hold the closed socket.
        network_->unbind(local_, this);
    }

    SocketBuffers setBuffers(const SocketBuffers& sizes) override {
        // A smaller capacity drops nothing already queued; take refuses new datagrams until
        // reading has made room.
        if (sizes.receive > 0) capacity_ = static_cast<std::size_t>(sizes.receive);
        return sizes;  // any size: a receive queue of that many bytes, and no send buffer to fill
    }

    // From the network: a datagram for this socket; false when its queue is full.
    bool take(const udp::endpoint& from, std::span<const std::uint8_t> bytes) {
        if (closed_) return true;
        // Only payload bytes count. With a capacity of 3000 and 2800 queued, 200 more still fit
        // and 300 are refused.
        if (queuedBytes_ + bytes.size() > capacity_) return false;
        queue_.push_back(Datagram{from, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        queuedBytes_ += bytes.size();
        // Cancelling leaves the expiry at its maximum, so the next wait blocks again without the
        // timer being set anew.
        readable_.cancel();
        return true;
    }

private:
    struct Datagram {
        udp::endpoint from;
        std::vector<std::uint8_t> bytes;
    };

    // The address a datagram to `to` comes from: the bound one, or for an
    // unspecified one the loopback address of the receiver's family.
    udp::endpoint sourceFor(const udp::endpoint& to) const {
        if (!local_.address().is_unspecified()) return local_;
        if (to.address().is_v4()) return udp::endpoint(asio::ip::address_v4::loopback(), local_.port());
        return udp::endpoint(asio::ip::address_v6::loopback(), local_.port());
    }

    static int fail(int err) {
        errno = err;
        return -1;
    }

    asio::any_io_executor executor_;
    std::shared_ptr<MemoryNetwork> network_;
    udp::endpoint local_;
    asio::steady_timer readable_;  // waits for a datagram: cancelled when one comes or on close
    std::deque<Datagram> queue_;
    std::size_t queuedBytes_ = 0;
    std::size_t capacity_ = kDefaultReceiveBuffer;
    bool closed_ = false;
};

// ---------------------------------------------------------------------------------

MemoryNetwork::MemoryNetwork(std::uint64_t seed) : random_(seed) {}

// The network must itself be owned by a shared_ptr, or shared_from_this throws.
std::pair<DatagramSocketPtr, std::error_code> MemoryNetwork::bind(const asio::any_io_executor& executor,
                                                                  const udp::endpoint& local) {
    udp::endpoint ep = local;
    if (ep.port() == 0) {
        for (;;) {
            ep.port(nextPort_);
            nextPort_ = nextPort_ == 65535 ? 49152 : static_cast<std::uint16_t>(nextPort_ + 1);
            // find also matches a socket bound to the unspecified address, so a port held that way
            // is passed over too.
            if (!find(ep)) break;
        }
    } else if (auto it = sockets_.find(ep); it != sockets_.end() && !it->second.expired()) {
        // Only the very same address clashes: a specific address may share its port with an
        // unspecified one, and find then prefers the specific one.
        return {nullptr, make_error_code(asio::error::address_in_use)};
    }
    auto socket = std::make_shared<MemorySocket>(executor, shared_from_this(), ep);
    sockets_[ep] = socket;
    return {std::move(socket), std::error_code{}};
}

udp::endpoint MemoryNetwork::normalise(const udp::endpoint& ep) {
    const auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port());
    return ep;
}

std::shared_ptr<MemorySocket> MemoryNetwork::find(const udp::endpoint& to) const {
    if (auto it = sockets_.find(to); it != sockets_.end()) return it->second.lock();
    const auto any = to.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                          : asio::ip::address(asio::ip::address_v6::any());
    if (auto it = sockets_.find(udp::endpoint(any, to.port())); it != sockets_.end()) return it->second.lock();
    return nullptr;
}

void MemoryNetwork::unbind(const udp::endpoint& local, const MemorySocket* socket) {
    auto it = sockets_.find(local);
    if (it == sockets_.end()) return;
    auto held = it->second.lock();
    // Runs on close and again from the destructor, where the weak pointer has already expired; an
    // entry without a live socket is therefore removed. If the address was bound again after the
    // close, the entry holds another live socket and stays.
    if (!held || held.get() == socket) sockets_.erase(it);
}

bool MemoryNetwork::draw(double probability) {
    // A fault that is off takes no number from the generator, so it does not shift the sequence
    // the other faults draw from.
    if (probability <= 0) return false;
    return std::uniform_real_distribution<double>(0, 1)(random_) < probability;
}

void MemoryNetwork::carry(const asio::any_io_executor& executor, const udp::endpoint& from, const udp::endpoint& to,
                          std::span<const std::uint8_t> bytes) {
    ++counts_.sent;
    std::chrono::microseconds queued{0};
    if (faults_.rate > 0) {
        // Each pair of sender and receiver has its own bottleneck, so the two directions do not
        // share a queue.
        Bottleneck& neck = bottlenecks_[{from, to}];
        // The faults may change between datagrams. A new rate or queue size starts a fresh
        // bottleneck, which forgets the backlog of the old one.
        if (neck.shape().rate != faults_.rate || neck.shape().queueBytes != faults_.queueBytes)
            neck = Bottleneck(faults_.bottleneck());
        const auto now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        const auto left = neck.admit(now, bytes.size());
        if (!left) {
            ++counts_.queueDropped;
            return;
        }
        queued = std::chrono::microseconds(*left - now);
    }
    // Drawn after the bottleneck, so a lost datagram has still used up its share of the rate and
    // queue.
    if (draw(faults_.loss)) {
        ++counts_.lost;
        return;
    }
    const int copies = draw(faults_.duplicate) ? 2 : 1;
    if (copies == 2) ++counts_.duplicated;
    // Each copy draws its own jitter and reordering, so the second may arrive first, and reordered
    // can count both.
    for (int i = 0; i < copies; ++i) {
        auto delay = faults_.delay + queued;
        if (faults_.jitter.count() > 0)
            delay += std::chrono::microseconds(
                std::uniform_int_distribution<std::int64_t>(0, faults_.jitter.count())(random_));
        if (draw(faults_.reorder)) {
            ++counts_.reordered;
            // With a delay of 5000 us, no jitter and 2000 us here, a datagram sent at 0 arrives at
            // 7000, after one sent at 1000 that arrives at 6000.
            delay += faults_.reorderDelay;
            if (faults_.reorderSpread.count() > 0)
                delay += std::chrono::microseconds(
                    std::uniform_int_distribution<std::int64_t>(0, faults_.reorderSpread.count())(random_));
        }
        // Without delay the datagram is in the receiver's queue before sendMany returns.
        if (delay.count() == 0) {
            deliver(from, to, bytes);
            continue;
        }
        // The handler holds the timer, which would otherwise be destroyed on leaving this scope
        // and so cancelled, and the network. It also owns a copy of the bytes, because sendMany
        // reuses its buffer for the next message.
        auto timer = std::make_shared<asio::steady_timer>(executor, delay);
        timer->async_wait([self = shared_from_this(), timer, from, to,
                           held = std::vector<std::uint8_t>(bytes.begin(), bytes.end())](std::error_code) {
            self->deliver(from, to, held);
        });
    }
}

// The destination is looked up on arrival: a delayed datagram reaches whichever socket holds the
// address by then, or counts as unreachable when none does.
void MemoryNetwork::deliver(const udp::endpoint& from, const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
    auto socket = find(to);
    if (!socket) {
        ++counts_.unreachable;
        return;
    }
    if (socket->take(from, bytes))
        ++counts_.delivered;
    else
        ++counts_.overflowed;
}

}  // namespace qel
