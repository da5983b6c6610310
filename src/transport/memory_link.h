// An in-memory datagram network: sockets of one process that reach each other
// by address, over links that lose, duplicate, reorder and delay datagrams as
// told (LinkFaults), drawn from a seeded generator so that a run can be repeated. KCP
// sessions and listeners run over it unchanged (DatagramNetwork), so both ends
// of a tunnel can be tested in one process without the kernel's UDP.
//
// Addresses: a socket bound to a port of an unspecified address receives what
// is sent to that port at any address of its family, and sends from the
// loopback address of the receiver's family. Port 0 takes the next free port
// from 49152.
//
// Delivery: a datagram without delay goes into the receiver's queue within the
// send call (as the kernel's loopback does); one with delay, on a timer of the
// sender's executor. With a bottleneck, a datagram also waits its turn in the
// direction's queue (or is dropped when that is full). A receiver whose queue holds its receive buffer's worth of
// bytes (1 MiB unless set) drops what comes. Everything is used on one thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <span>

#include "transport/bottleneck.h"
#include "transport/datagram_socket.h"
#include "transport/link_faults.h"

namespace qel {

class MemorySocket;

class MemoryNetwork final : public DatagramNetwork, public std::enable_shared_from_this<MemoryNetwork> {
public:
    explicit MemoryNetwork(std::uint64_t seed = 1);

    std::pair<DatagramSocketPtr, std::error_code> bind(const asio::any_io_executor& executor,
                                                       const asio::ip::udp::endpoint& local) override;

    // Faults for the datagrams sent from now on.
    void setFaults(const LinkFaults& faults) { faults_ = faults; }

    struct Counts {
        std::uint64_t sent = 0;        // datagrams handed to the network
        std::uint64_t delivered = 0;   // put into a receiver's queue
        std::uint64_t lost = 0;        // dropped by the link
        std::uint64_t duplicated = 0;
        std::uint64_t reordered = 0;
        std::uint64_t unreachable = 0;  // no socket at the address
        std::uint64_t overflowed = 0;   // the receiver's queue was full
        std::uint64_t queueDropped = 0; // a bottleneck's queue was full
    };
    const Counts& counts() const { return counts_; }

private:
    friend class MemorySocket;
    void carry(const asio::any_io_executor& executor, const asio::ip::udp::endpoint& from,
               const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes);
    void deliver(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
                 std::span<const std::uint8_t> bytes);
    std::shared_ptr<MemorySocket> find(const asio::ip::udp::endpoint& to) const;
    // An IPv4-mapped address as the IPv4 one.
    static asio::ip::udp::endpoint normalise(const asio::ip::udp::endpoint& ep);
    void unbind(const asio::ip::udp::endpoint& local, const MemorySocket* socket);
    bool draw(double probability);

    LinkFaults faults_;
    std::mt19937_64 random_;
    std::map<asio::ip::udp::endpoint, std::weak_ptr<MemorySocket>> sockets_;
    std::map<std::pair<asio::ip::udp::endpoint, asio::ip::udp::endpoint>, Bottleneck> bottlenecks_;
    std::uint16_t nextPort_ = 49152;
    Counts counts_;
};

}  // namespace qel
