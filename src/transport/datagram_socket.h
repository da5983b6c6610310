// What KCP sessions and listeners send and receive datagrams through: a socket
// of a datagram network. The operating system's UDP is the network qel runs
// on; an in-memory one (transport/memory_link.h) carries the same calls inside
// one process, for tests that want both ends of a link without the kernel.
//
// The calls are those of a non-blocking Linux UDP socket, batched: recvmmsg and
// sendmmsg (with UDP segmentation offload: a message carrying UDP_SEGMENT is
// cut into datagrams of that size), and a wait for readiness. Used only on the
// I/O thread of the socket's executor.
#pragma once

#include <sys/socket.h>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/socket_base.hpp>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace qel {

// Socket buffer sizes in bytes; 0 leaves the network's default.
struct SocketBuffers {
    int receive = 0;
    int send = 0;
    bool operator==(const SocketBuffers&) const = default;
};

class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;

    virtual const asio::any_io_executor& executor() const = 0;
    // Calls `done` through the executor (never within this call) once the socket
    // can be read (wait_read) or written (wait_write), or with the error that
    // ended the wait (asio::error::operation_aborted after close).
    virtual void asyncWait(asio::socket_base::wait_type what, std::move_only_function<void(std::error_code)> done) = 0;
    // As the system calls on a non-blocking socket: the count of messages, or -1
    // with errno set (EAGAIN when nothing is waiting or nothing more is taken).
    virtual int receiveMany(mmsghdr* msgs, unsigned count) = 0;
    virtual int sendMany(mmsghdr* msgs, unsigned count) = 0;
    virtual asio::ip::udp::endpoint localEndpoint(std::error_code& ec) const = 0;
    virtual void close(std::error_code& ec) = 0;
    // Sets the buffer sizes that are not 0, as far as the network allows, and
    // returns what it granted for each (0 where nothing was asked).
    virtual SocketBuffers setBuffers(const SocketBuffers& sizes) = 0;
};

using DatagramSocketPtr = std::shared_ptr<DatagramSocket>;

// Where sockets come from.
class DatagramNetwork {
public:
    virtual ~DatagramNetwork() = default;
    // A socket bound to `local` (port 0: an ephemeral port; an unspecified IPv6
    // address takes IPv4 too).
    virtual std::pair<DatagramSocketPtr, std::error_code> bind(const asio::any_io_executor& executor,
                                                               const asio::ip::udp::endpoint& local) = 0;
    // A socket on an ephemeral port that can reach `remote`: IPv4 for an IPv4
    // peer, dual-stack otherwise.
    std::pair<DatagramSocketPtr, std::error_code> openFor(const asio::any_io_executor& executor,
                                                          const asio::ip::udp::endpoint& remote);
};

// The operating system's UDP.
std::shared_ptr<DatagramNetwork> udpNetwork();

}  // namespace qel
