// The client's keeper of one server connection. A Dialer keeps one KcpSession
// to one server address alive, authenticated by the session handshake, with a
// client-role multiplexer on top; it takes local connections handed over on its
// rendezvous queue `C` and starts one relay per connection on a new stream.
// When the session dies it reports it, refuses hand-overs while it reconnects,
// and connects again at once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "transport/datagram_cipher.h"
#include "util/async_event.h"
#include "util/bytes.h"

namespace qel {

// One hand-over: the accepted local connection and its destination name.
// Whoever holds it owns the connection and must close it or give it to a relay.
struct Dst {
    asio::ip::tcp::socket conn;
    std::string dst;
};

// A rendezvous: a sender waits until the receiver takes its Dst. All on the I/O thread.
class DstQueue {
public:
    // Waits until the receiver has taken `dst` (moved out of it).
    asio::awaitable<void> send(Dst& dst);
    // The oldest Dst on offer right now, or none.
    std::optional<Dst> tryTake();
    // Waits until a Dst is on offer or wake() is called.
    asio::awaitable<void> waitForOffer();
    void wake() { receiver_.notifyAll(); }

private:
    struct Offer {
        Dst* dst = nullptr;
        bool taken = false;
        AsyncEvent done;
    };
    std::deque<Offer*> offers_;
    AsyncEvent receiver_;
};

class Dialer {
public:
    Dialer(std::string rAddr, std::string host, std::vector<std::uint16_t> ports, Bytes kcpKey)
        : rAddr(std::move(rAddr)), host(std::move(host)), ports(std::move(ports)), kcpKey(std::move(kcpKey)) {}

    // Runs for ever: one connection lifetime after another, without pause.
    asio::awaitable<void> Dial();
    // One connection lifetime.
    asio::awaitable<void> dial();
    // "host:port" with a port drawn uniformly from `ports`.
    std::string pickAddr() const;

    const std::string rAddr;
    const std::string host;
    const std::vector<std::uint16_t> ports;
    const Bytes kcpKey;
    DstQueue C;
    bool alive = false;  // read by the dispatch; everything runs on the I/O thread
    DatagramCipherPtr bc;
};

}  // namespace qel
