// A small DNS server on loopback for tests: answers A and AAAA questions from a
// table, over UDP and over TCP on the same port number, on a thread of its own.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

class DnsResponder {
public:
    enum class Mode {
        answer,          // answers every question, over UDP and TCP
        truncateUdp,     // UDP replies only say "truncated"; TCP answers
        truncateUdpBlackHoleTcp,  // as truncateUdp, but TCP connections are never established
        silent,          // reads UDP questions and never replies
    };

    // Listens on `bind` (a loopback address) on an ephemeral port.
    explicit DnsResponder(asio::ip::address bind, Mode mode = Mode::answer);
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    // Records for a name (case-insensitive); other names get "no such name".
    void set(const std::string& name, std::vector<asio::ip::address> addresses);

    std::string hostPort() const;  // "127.0.0.1:port" or "[::1]:port"
    int udpQuestions() const;
    int tcpQuestions() const;
    std::vector<std::string> askedNames() const;  // in order of arrival, over both

    struct State;

private:
    asio::io_context io_;  // first: the sockets of state_ must go before it
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A TCP port on loopback whose accept queue is full, so that new connection
// attempts to it are neither accepted nor refused.
class BlackHolePort {
public:
    explicit BlackHolePort(asio::ip::address bind, unsigned short port = 0);
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::socket filler_;
};

bool ipv6LoopbackAvailable();

}  // namespace qel::test
