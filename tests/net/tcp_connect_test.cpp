// tcpConnect: one time limit over resolution and connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dns_responder.h"
#include "net/dns_client.h"
#include "net/resolver.h"
#include "net_fixture.h"
#include "support/run_async.h"
#include "util/errors.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::tcp;
using test::DnsResponder;
using test::runAsync;

// Runs tcpConnect against real loopback sockets: a live listener, a port just closed, a port with
// a full accept queue, and names served by a DnsResponder. The success cases mostly share
// expectConnects, which opens a listener, connects to it and matches the two ends. The failure
// cases check the error code, and where time matters the bound given to runAsync shows that the
// call ended for the right reason. The server is passed explicitly as dnsServer_, so a test with a
// responder calls useDnsServer first.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string hostPort(const tcp::endpoint& ep) {
    auto host = ep.address().to_string();
    if (ep.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

// Connects to a fresh listener on `address` (given as `text` with the listener's
// port appended; a name looked up through `dnsServer`) and checks that the
// listener sees the connection.
void expectConnects(const asio::ip::address& address, const std::string& text, const std::string& dnsServer) {
    runAsync([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Port 0 lets the system pick a free port. The acceptor listens from here on, so the
        // connection can complete in the kernel's queue before async_accept is called.
        tcp::acceptor acceptor(ex, tcp::endpoint(address, 0));
        std::string target = text + ":" + std::to_string(acceptor.local_endpoint().port());
        auto [socket, ec] = co_await tcpConnect(std::move(target), 5s, dnsServer);
        EXPECT_FALSE(ec) << text << ": " << ec.message();
        EXPECT_TRUE(socket.is_open());
        auto [aec, peer] = co_await acceptor.async_accept(kTuple);
        EXPECT_FALSE(aec);
        if (!ec && !aec) {
            // The address and port of the accepted peer must be those of the returned socket,
            // which shows that the listener took this very connection.
            EXPECT_EQ(peer.remote_endpoint(), socket.local_endpoint());
        }
    });
}

TEST_F(NetTest, ConnectsToAListeningLoopbackPort) {
    expectConnects(make_address("127.0.0.1"), "127.0.0.1", dnsServer_);
}

TEST_F(NetTest, ConnectsToBracketedIpv6Loopback) {
    if (!test::ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback";
    expectConnects(make_address("::1"), "[::1]", dnsServer_);
}

TEST_F(NetTest, ConnectsByNameThroughTheConfiguredServer) {
    DnsResponder dns(make_address("127.0.0.1"));
    dns.set("service.qel.test", {make_address("127.0.0.1")});
    useDnsServer(dns.hostPort());
    expectConnects(make_address("127.0.0.1"), "service.qel.test", dnsServer_);
    // The listener would look the same however the name was resolved; the counter shows that the
    // responder was asked.
    EXPECT_GT(dns.udpQuestions(), 0);
}

TEST_F(NetTest, ClosedPortIsRefusedAtOnce) {
    runAsync(
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            tcp::endpoint closed;
            {
                // Lives only for this block. Its end closes the listener and leaves a port number
                // that was free a moment ago and on which nothing listens.
                tcp::acceptor acceptor(ex, tcp::endpoint(make_address("127.0.0.1"), 0));
                closed = acceptor.local_endpoint();
            }
            // A limit far beyond the bound of this test: the refusal must come first.
            std::string target = hostPort(closed);
            auto [socket, ec] = co_await tcpConnect(std::move(target), 60s, dnsServer_);
            EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
            EXPECT_FALSE(socket.is_open());
        },
        10s);
}

// The target is a literal address, so no lookup takes part and the 300 ms go to the connection
// attempt alone. The port neither accepts nor refuses, so only the limit can end it.
TEST_F(NetTest, BlackHoledAddressTimesOutAtTheLimit) {
    test::BlackHolePort hole(make_address("127.0.0.1"));
    runAsync(
        [&]() -> asio::awaitable<void> {
            std::string target = "127.0.0.1:" + std::to_string(hole.port());
            auto [socket, ec] = co_await tcpConnect(std::move(target), 300ms, dnsServer_);
            EXPECT_EQ(ec, Errc::timeout) << ec.message();
            EXPECT_FALSE(socket.is_open());
        },
        10s);
}

// The responder never replies and a query try may last 30 s, so a timeout within the 10 s bound
// shows that the 300 ms already run during the lookup. The error is the same Errc::timeout as for
// a connection that hangs.
TEST_F(NetTest, LimitCoversNameResolution) {
    DnsResponder dns(make_address("127.0.0.1"), DnsResponder::Mode::silent);
    useDnsServer(dns.hostPort());
    dns::setQueryLimits(30s, 2);
    runAsync(
        [&]() -> asio::awaitable<void> {
            std::string target = "silent.qel.test:80";
            auto [socket, ec] = co_await tcpConnect(std::move(target), 300ms, dnsServer_);
            EXPECT_EQ(ec, Errc::timeout) << ec.message();
        },
        10s);
    EXPECT_GT(dns.udpQuestions(), 0);
}

// The listener is live and would accept, so a limit of zero has to win over a connection that
// could succeed.
TEST_F(NetTest, NoTimeLeftIsATimeout) {
    runAsync([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, tcp::endpoint(make_address("127.0.0.1"), 0));
        std::string target = hostPort(acceptor.local_endpoint());
        auto [socket, ec] = co_await tcpConnect(std::move(target), 0ms, dnsServer_);
        EXPECT_EQ(ec, Errc::timeout) << ec.message();
    });
}

// The port is open on one address only, so an attempt on the other is refused and tcpConnect has
// to go on to the next.
TEST_F(NetTest, TriesTheNextAddressAfterARefusal) {
    DnsResponder dns(make_address("127.0.0.1"));
    dns.set("pair.qel.test", {make_address("127.0.0.2"), make_address("127.0.0.1")});
    useDnsServer(dns.hostPort());
    runAsync([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::string name = "pair.qel.test";
        // Looked up first to learn the order the resolver gives, which need not be that of the
        // table. The listener then goes on whichever address comes second, and tcpConnect is
        // expected to see the same order.
        auto [addresses, rec] = co_await resolveHost(std::move(name), dnsServer_);
        EXPECT_EQ(addresses.size(), 2u) << rec.message();
        if (addresses.size() != 2) co_return;
        // Listen on the address tried second; nothing listens on the first.
        tcp::acceptor acceptor(ex, tcp::endpoint(addresses[1], 0));
        std::string target = "pair.qel.test:" + std::to_string(acceptor.local_endpoint().port());
        auto [socket, ec] = co_await tcpConnect(std::move(target), 5s, dnsServer_);
        EXPECT_FALSE(ec) << ec.message();
        if (!ec) {
            EXPECT_EQ(socket.remote_endpoint().address(), addresses[1]);
        }
    });
}

// The text is refused before there is a host to look up or connect to. The message is checked word
// for word, so rewording it means changing this test too.
TEST_F(NetTest, BadAddressTextFailsClearly) {
    runAsync([&]() -> asio::awaitable<void> {
        std::string target = "no-port-here";
        auto [socket, ec] = co_await tcpConnect(std::move(target), 1s, dnsServer_);
        EXPECT_EQ(ec, make_error_code(AddrErrc::missingPort));
        EXPECT_EQ(ec.message(), "missing port in address");
    });
}

}  // namespace
}  // namespace qel
