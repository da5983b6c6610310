/*
 * Relays datagrams between one client and one target on a thread of its own, impairing each
 * direction by its own settings. Each receive handler copies its datagram into relay(), which
 * passes it through the bottleneck, the loss draw and the duplicate draw, then sends each copy at
 * once or from a timer. Both directions share one random generator, so the draws one gets depend
 * on traffic in the other. After start() the sockets, timers and generator belong to the proxy's
 * thread; other threads read the atomic counters, and stop() posts its work to that thread before
 * joining it.
 */
#include "tools/lossy_udp_proxy.h"

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace qel::test {

namespace {
// Larger than any UDP payload (at most 65507 bytes over IPv4), so a receive does not truncate.
constexpr std::size_t kMaxDatagram = 65536;
}

LossyUdpProxy::LossyUdpProxy(LossyUdpProxyConfig config)
    : config_(config),
      clientSide_(io_),
      targetSide_(io_),
      clientBuffer_(kMaxDatagram),
      targetBuffer_(kMaxDatagram),
      rng_(config.seed) {}

// The thread must be joined before the members go: its handlers use them, and destroying a
// joinable std::thread ends the process.
LossyUdpProxy::~LossyUdpProxy() {
    stop();
}

std::error_code LossyUdpProxy::start() {
    std::error_code ec;
    clientSide_.open(config_.listen.protocol(), ec);
    if (!ec) clientSide_.bind(config_.listen, ec);
    if (!ec) targetSide_.open(config_.target.protocol(), ec);
    if (!ec) {
        // Stay on loopback when the target is there.
        const auto& t = config_.target.address();
        asio::ip::udp::endpoint local;
        if (t.is_loopback())
            local = asio::ip::udp::endpoint(t.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                                      : asio::ip::address(asio::ip::address_v6::loopback()),
                                            0);
        else
            local = asio::ip::udp::endpoint(config_.target.protocol(), 0);
        targetSide_.bind(local, ec);
    }
    // Set before the first receive, so a burst right after start() already finds the requested
    // room.
    if (!ec && config_.socketBuffer > 0) {
        for (auto* socket : {&clientSide_, &targetSide_}) {
            // Best effort: the system caps what it grants.
            std::error_code ignored;
            socket->set_option(asio::socket_base::receive_buffer_size(config_.socketBuffer), ignored);
            socket->set_option(asio::socket_base::send_buffer_size(config_.socketBuffer), ignored);
        }
    }
    // With listen port 0 the system has picked the port by now, and this reads back the real one.
    if (!ec) endpoint_ = clientSide_.local_endpoint(ec);
    if (ec) {
        std::error_code ignored;
        clientSide_.close(ignored);
        targetSide_.close(ignored);
        return ec;
    }
    // Both receives are pending before the thread starts; otherwise run() could find no work and
    // return at once.
    receiveFromClient();
    receiveFromTarget();
    thread_ = std::thread([this] { io_.run(); });
    return {};
}

void LossyUdpProxy::stop() {
    if (thread_.joinable()) {
        // Everything ends on the proxy's thread; run() returns once no work is left.
        asio::post(io_, [this] {
            // Covers handlers already queued with a success code, which closing and cancelling no
            // longer reach: they see the flag and do nothing.
            stopping_ = true;
            std::error_code ignored;
            clientSide_.close(ignored);
            targetSide_.close(ignored);
            for (auto* t : timers_) t->cancel();
        });
        thread_.join();
    }
    std::error_code ignored;
    clientSide_.close(ignored);
    targetSide_.close(ignored);
}

void LossyUdpProxy::receiveFromClient() {
    clientSide_.async_receive_from(asio::buffer(clientBuffer_), clientFrom_, [this](std::error_code ec, std::size_t n) {
        if (stopping_ || ec == asio::error::operation_aborted || !clientSide_.is_open()) return;
        if (!ec) {
            // Taken from clientFrom_ only on success, since the pending receive may write to that
            // one at any time.
            client_ = clientFrom_;
            haveClient_ = true;
            // A copy, because the next receive reuses the buffer while this datagram may still
            // wait on a timer.
            relay(0, std::make_shared<std::vector<std::uint8_t>>(clientBuffer_.begin(),
                                                                 clientBuffer_.begin() + static_cast<long>(n)));
        }
        receiveFromClient();
    });
}

void LossyUdpProxy::receiveFromTarget() {
    targetSide_.async_receive_from(asio::buffer(targetBuffer_), targetFrom_, [this](std::error_code ec, std::size_t n) {
        if (stopping_ || ec == asio::error::operation_aborted || !targetSide_.is_open()) return;
        // Drops strays from other senders, and replies that come before a client is known; neither
        // is counted.
        if (!ec && targetFrom_ == config_.target && haveClient_)
            relay(1, std::make_shared<std::vector<std::uint8_t>>(targetBuffer_.begin(),
                                                                 targetBuffer_.begin() + static_cast<long>(n)));
        receiveFromTarget();
    });
}

void LossyUdpProxy::relay(int direction, std::shared_ptr<std::vector<std::uint8_t>> datagram) {
    const LinkFaults& link = direction == 0 ? config_.toTarget : config_.toClient;
    Counters& counters = counters_[direction];
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    counters.received.fetch_add(1);
    std::chrono::microseconds queued{0};
    if (link.rate > 0) {
        Bottleneck& neck = bottlenecks_[direction];
        // The bottlenecks start out default-constructed, so one whose shape differs from the
        // link's is rebuilt here before it admits anything.
        if (neck.shape().rate != link.rate || neck.shape().queueBytes != link.queueBytes)
            neck = Bottleneck(link.bottleneck());
        const auto now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        // Gives the time the datagram leaves the queue, or nothing when it is refused. With now
        // 1000 and a result of 1800 it waits 800 microseconds.
        const auto left = neck.admit(now, datagram->size());
        if (!left) {
            counters.dropped.fetch_add(1);
            return;
        }
        queued = std::chrono::microseconds(*left - now);
    }
    // Draws lie in [0, 1), so a loss of 0 drops nothing and a loss of 1 drops everything. A
    // datagram lost here has already taken its place in the bottleneck.
    if (chance(rng_) < link.loss) {
        counters.dropped.fetch_add(1);
        return;
    }
    int copies = 1;
    if (chance(rng_) < link.duplicate) {
        copies = 2;
        counters.duplicated.fetch_add(1);
    }
    asio::ip::udp::socket& socket = direction == 0 ? targetSide_ : clientSide_;
    // Fixed now, so a delayed reply still goes to the client of this moment even if another one
    // sends meanwhile.
    const asio::ip::udp::endpoint to = direction == 0 ? config_.target : client_;
    // Holds the datagram by shared pointer, which keeps the bytes alive until the last copy's send
    // completes.
    auto send = [this, &socket, to, datagram, direction] {
        socket.async_send_to(asio::buffer(*datagram), to, [this, datagram, direction](std::error_code ec, std::size_t) {
            if (!ec) counters_[direction].sent.fetch_add(1);
        });
    };
    // Each copy draws its own jitter and reordering, so duplicates can arrive apart and
    // `reordered` counts copies, not datagrams. With a delay of 10 ms, 2 ms of jitter and a
    // reorder delay of 20 ms, a copy waits 32 ms.
    for (int i = 0; i < copies; ++i) {
        auto wait = link.delay + queued;
        if (link.jitter.count() > 0)
            wait += std::chrono::microseconds(
                std::uniform_int_distribution<std::int64_t>(0, link.jitter.count())(rng_));
        if (chance(rng_) < link.reorder) {
            wait += link.reorderDelay;
            if (link.reorderSpread.count() > 0)
                wait += std::chrono::microseconds(
                    std::uniform_int_distribution<std::int64_t>(0, link.reorderSpread.count())(rng_));
            counters.reordered.fetch_add(1);
        }
        if (wait.count() <= 0) {
            send();
            continue;
        }
        // The handler's own capture keeps the timer alive; timers_ holds just the raw pointer for
        // stop(), and the handler removes it before the timer can be destroyed.
        auto timer = std::make_shared<asio::steady_timer>(io_, wait);
        timers_.insert(timer.get());
        timer->async_wait([this, timer, send](std::error_code ec) {
            timers_.erase(timer.get());
            if (!ec && !stopping_) send();
        });
    }
}

}  // namespace qel::test
