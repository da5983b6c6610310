/*
 * Provides datagram sockets over the operating system's UDP. Asio opens, binds and waits, while
 * the batched calls go straight to the kernel on the native handle. A caller waits for readiness,
 * transfers until EAGAIN, then waits again.
 */
#include "transport/datagram_socket.h"

#include <asio/ip/v6_only.hpp>
#include <cerrno>

#include "transport/kcp_socket.h"
#include "transport/socket_buffers.h"

namespace qel {

std::pair<DatagramSocketPtr, std::error_code> DatagramNetwork::openFor(const asio::any_io_executor& executor,
                                                                       const asio::ip::udp::endpoint& remote) {
    using asio::ip::udp;
    // Goes through the virtual bind, so it serves other networks too; the unspecified IPv6 address
    // is what makes bind choose dual-stack.
    return bind(executor, remote.address().is_v4() ? udp::endpoint(udp::v4(), 0) : udp::endpoint(udp::v6(), 0));
}

namespace {

using asio::ip::udp;

class UdpSocket final : public DatagramSocket {
public:
    explicit UdpSocket(const asio::any_io_executor& executor) : executor_(executor), socket_(executor) {}

    // Each step runs only if those before it succeeded, so the first error is the one returned.
    // IPv6-only must be turned off before binding, since Linux refuses the change afterwards.
    std::error_code bind(const udp::endpoint& local) {
        std::error_code ec;
        socket_.open(local.protocol(), ec);
        if (!ec && local.address().is_v6() && local.address().is_unspecified())
            socket_.set_option(asio::ip::v6_only(false), ec);
        if (!ec) socket_.bind(local, ec);
        if (!ec) socket_.non_blocking(true, ec);
        return ec;
    }

    const asio::any_io_executor& executor() const override { return executor_; }
    void asyncWait(asio::socket_base::wait_type what, std::move_only_function<void(std::error_code)> done) override {
        socket_.async_wait(what, [done = std::move(done)](std::error_code ec) mutable { done(ec); });
    }
    int receiveMany(mmsghdr* msgs, unsigned count) override {
        return ::recvmmsg(socket_.native_handle(), msgs, count, MSG_DONTWAIT, nullptr);
    }
    // Can send fewer than count; the caller has to offer the rest again, starting at the returned
    // index.
    int sendMany(mmsghdr* msgs, unsigned count) override {
        return ::sendmmsg(socket_.native_handle(), msgs, count, MSG_DONTWAIT);
    }
    udp::endpoint localEndpoint(std::error_code& ec) const override { return socket_.local_endpoint(ec); }
    void close(std::error_code& ec) override { socket_.close(ec); }
    SocketBuffers setBuffers(const SocketBuffers& sizes) override {
        return applySocketBuffers(socket_.native_handle(), sizes, hasNetAdmin());
    }

private:
    asio::any_io_executor executor_;
    udp::socket socket_;
};

class UdpNetwork final : public DatagramNetwork {
public:
    std::pair<DatagramSocketPtr, std::error_code> bind(const asio::any_io_executor& executor,
                                                       const udp::endpoint& local) override {
        auto socket = std::make_shared<UdpSocket>(executor);
        // On failure the last reference goes here, which closes the socket.
        if (auto ec = socket->bind(local)) return {nullptr, ec};
        return {std::move(socket), std::error_code{}};
    }
};

}  // namespace

std::shared_ptr<DatagramNetwork> udpNetwork() {
    // Made at the first call, thread-safely, and shared by all callers; it holds no state of its
    // own.
    static const auto network = std::make_shared<UdpNetwork>();
    return network;
}

}  // namespace qel
