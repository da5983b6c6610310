// Name resolution: lookups go to the configured DNS server and nowhere else.
#include "net/resolver.h"

#include <ares.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/settings.h"
#include "dns_responder.h"
#include "net/dns_client.h"
#include "net_fixture.h"
#include "support/run_async.h"
#include "util/async_event.h"
#include "util/errors.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using test::DnsResponder;
using test::runAsync;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Checks the splitting of host and port by itself, then drives resolveHost, resolveUdp and
// resolveTcp against in-process DNS responders. A typical test fills a responder's table, points
// dnsServer_ at its port with useDnsServer, runs a coroutine through runAsync and then reads the
// question counters to show which server was asked, over which transport, or that none was. The
// responders live outside the coroutines, so they outlast the lookups and can be read afterwards.
// The query and connect limits are shared by the whole process: a test sets them before its
// lookup, and the fixture puts them back.
const auto kLoopback = make_address("127.0.0.1");

// Brackets are stripped from the host, while a zone such as %eth0 stays part of it. An empty host
// is accepted with or without brackets, and so are both ends of the port range, 0 and 65535.
TEST(SplitHostPort, AcceptsHostPortForms) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
    };
    for (const Case& c : {Case{"example.com:80", "example.com", 80}, Case{"10.0.0.1:65535", "10.0.0.1", 65535},
                          Case{"[::1]:53", "::1", 53}, Case{"[fe80::1%eth0]:7", "fe80::1%eth0", 7},
                          Case{":4000", "", 4000}, Case{"[]:1", "", 1}, Case{"host:0", "host", 0}}) {
        auto [hp, ec] = splitHostPort(c.text);
        EXPECT_FALSE(ec) << c.text << ": " << ec.message();
        EXPECT_EQ(hp.host, c.host) << c.text;
        EXPECT_EQ(hp.port, c.port) << c.text;
    }
}

// Without brackets, "::1:53" does not show where the address ends, so it is refused as
// tooManyColons instead of being split at the last colon. "[::1]" is a complete host with nothing
// after it, hence missingPort, and 65536 is one more than a 16-bit port can hold.
TEST(SplitHostPort, RefusesMalformedText) {
    struct Case {
        const char* text;
        AddrErrc error;
    };
    for (const Case& c : {Case{"example.com", AddrErrc::missingPort}, Case{"example.com:", AddrErrc::missingPort},
                          Case{"", AddrErrc::missingPort}, Case{"[::1]", AddrErrc::missingPort},
                          Case{"::1:53", AddrErrc::tooManyColons}, Case{"[::1:53", AddrErrc::badBrackets},
                          Case{"[::1]x53", AddrErrc::badBrackets}, Case{"a]:53", AddrErrc::badBrackets},
                          Case{"host:http", AddrErrc::badPort}, Case{"host:65536", AddrErrc::badPort},
                          Case{"host:-1", AddrErrc::badPort}, Case{"host:123456", AddrErrc::badPort}}) {
        auto [hp, ec] = splitHostPort(c.text);
        // Whole codes are compared, so the category must match as well as the number.
        EXPECT_EQ(ec, make_error_code(c.error)) << c.text << " gave " << ec.message();
    }
}

// The second check reads the live limit, which other tests in this program change. It holds
// whatever the test order because TearDown restores the default.
TEST_F(NetTest, DefaultDnsConnectLimitIsTenSeconds) {
    EXPECT_EQ(kDnsConnectLimit, 10s);
    EXPECT_EQ(dns::connectLimit(), kDnsConnectLimit);
}

TEST_F(NetTest, LookupAsksTheConfiguredServerAndResumesOnTheCallersThread) {
    DnsResponder dns(kLoopback);
    dns.set("alpha.qel.test", {make_address("10.0.0.7"), make_address("fd00::7")});
    useDnsServer(dns.hostPort());
    installNameResolution();
    installNameResolution();  // idempotent
    // Taken before the loop starts. The responder answers from a thread of its own, so the
    // comparison after co_await shows that the result was brought back to the loop of the caller
    // and not resumed elsewhere.
    const auto testThread = std::this_thread::get_id();
    runAsync([&]() -> asio::awaitable<void> {
        std::string name = "alpha.qel.test";
        auto [addresses, ec] = co_await resolveHost(std::move(name), dnsServer_);
        EXPECT_EQ(std::this_thread::get_id(), testThread);
        EXPECT_FALSE(ec) << ec.message();
        // The IPv4 and IPv6 addresses answer separate questions, so the order in which they are
        // joined is left open.
        EXPECT_THAT(addresses, UnorderedElementsAre(make_address("10.0.0.7"), make_address("fd00::7")));
    });
    EXPECT_GE(dns.udpQuestions(), 2);  // one A and one AAAA question at least
    // Each also matches an empty list, so it is the count above that shows questions arrived. A
    // variant of the name, for example with a search domain appended, would fail here.
    EXPECT_THAT(dns.askedNames(), Each(std::string("alpha.qel.test")));
}

// Both responders know the same name under different addresses, so the answer itself tells which
// of them served it.
TEST_F(NetTest, ChangingTheServerMovesTheNextLookup) {
    DnsResponder first(kLoopback);
    DnsResponder second(kLoopback);
    first.set("moving.qel.test", {make_address("10.0.0.1")});
    second.set("moving.qel.test", {make_address("10.0.0.2")});
    runAsync([&]() -> asio::awaitable<void> {
        useDnsServer(first.hostPort());
        std::string name = "moving.qel.test";
        auto [a1, ec1] = co_await resolveHost(name, dnsServer_);
        EXPECT_FALSE(ec1) << ec1.message();
        EXPECT_THAT(a1, ElementsAre(make_address("10.0.0.1")));
        // Kept as a number because repeated questions could raise it above the usual two. The last
        // check needs the exact value to show that the second lookup sent nothing to the first
        // server.
        const int firstCount = first.udpQuestions();
        EXPECT_GT(firstCount, 0);
        EXPECT_EQ(second.udpQuestions(), 0);

        useDnsServer(second.hostPort());
        auto [a2, ec2] = co_await resolveHost(name, dnsServer_);
        EXPECT_FALSE(ec2) << ec2.message();
        EXPECT_THAT(a2, ElementsAre(make_address("10.0.0.2")));
        EXPECT_GT(second.udpQuestions(), 0);
        EXPECT_EQ(first.udpQuestions(), firstCount);
    });
}

TEST_F(NetTest, UnknownNameFailsWithTheResolversError) {
    // No records are set, so the responder answers "no such name" to whatever it is asked.
    DnsResponder dns(kLoopback);
    useDnsServer(dns.hostPort());
    runAsync([&]() -> asio::awaitable<void> {
        std::string name = "missing.qel.test";
        auto [addresses, ec] = co_await resolveHost(std::move(name), dnsServer_);
        EXPECT_THAT(addresses, IsEmpty());
        // The c-ares status number is kept as it is, under the resolver's own category, so callers
        // can tell a missing name from a timeout.
        EXPECT_EQ(ec, std::error_code(ARES_ENOTFOUND, resolverCategory())) << ec.message();
        EXPECT_THAT(ec.message(), Not(IsEmpty()));
    });
    // Shows that the error followed a real question; a failure before anything was sent would
    // satisfy the checks above as well.
    EXPECT_GT(dns.udpQuestions(), 0);
}

// The responder has no records, so a literal that did go out as a question would fail the lookup
// and also show in the counter. Hosts are accepted with and without brackets, as both forms reach
// resolveHost.
TEST_F(NetTest, IpLiteralsAreNeverLookedUp) {
    DnsResponder dns(kLoopback);
    useDnsServer(dns.hostPort());
    runAsync([&]() -> asio::awaitable<void> {
        struct Case {
            const char* host;
            const char* address;
        };
        for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"10.1.2.3", "10.1.2.3"}, Case{"::1", "::1"},
                              Case{"[::1]", "::1"}, Case{"[2001:db8::5]", "2001:db8::5"}}) {
            std::string host = c.host;
            auto [addresses, ec] = co_await resolveHost(std::move(host), dnsServer_);
            EXPECT_FALSE(ec) << c.host;
            EXPECT_THAT(addresses, ElementsAre(make_address(c.address))) << c.host;
        }
        // Here the brackets only separate the address from the port: the result is the address ::1
        // with port 53.
        std::string hostPort = "[::1]:53";
        auto [udp, uec] = co_await resolveUdp(std::move(hostPort), dnsServer_);
        EXPECT_FALSE(uec);
        EXPECT_THAT(udp, ElementsAre(asio::ip::udp::endpoint(make_address("::1"), 53)));
    });
    EXPECT_EQ(dns.udpQuestions(), 0);
}

// An empty host gives a single wildcard endpoint. There is no name to ask about, so no responder
// is started and dnsServer_ keeps the default of the settings.
TEST_F(NetTest, EmptyHostIsEveryLocalAddress) {
    runAsync([&]() -> asio::awaitable<void> {
        std::string udpText = ":4000";
        auto [udp, uec] = co_await resolveUdp(std::move(udpText), dnsServer_);
        EXPECT_FALSE(uec);
        EXPECT_EQ(udp.size(), 1u);
        // A failed EXPECT does not stop the test, and ASSERT cannot be used in a coroutine because
        // it expands to a plain return. Leaving here keeps udp[0] from being read out of an empty
        // list.
        if (udp.size() != 1) co_return;
        EXPECT_TRUE(udp[0].address().is_unspecified());
        EXPECT_EQ(udp[0].port(), 4000);
        std::string tcpText = ":0";
        auto [tcp, tec] = co_await resolveTcp(std::move(tcpText), dnsServer_);
        EXPECT_FALSE(tec);
        EXPECT_EQ(tcp.size(), 1u);
        if (tcp.size() != 1) co_return;
        EXPECT_TRUE(tcp[0].address().is_unspecified());
        // The endpoint must be bindable as given.
        auto ex = co_await asio::this_coro::executor;
        asio::ip::udp::socket socket(ex);
        socket.open(udp[0].protocol());
        // A socket bound to :: takes IPv4 traffic too only with this option off, and it has to be
        // set after open and before bind.
        if (udp[0].address().is_v6()) socket.set_option(asio::ip::v6_only(false));
        std::error_code bec;
        // Binds to port 0 instead of 4000, so that another process holding port 4000 cannot fail
        // the test.
        socket.bind(asio::ip::udp::endpoint(udp[0].address(), 0), bec);
        EXPECT_FALSE(bec) << bec.message();
    });
}

TEST_F(NetTest, ResolveEndpointsCarryThePort) {
    DnsResponder dns(kLoopback);
    dns.set("ports.qel.test", {make_address("10.0.0.9")});
    useDnsServer(dns.hostPort());
    runAsync([&]() -> asio::awaitable<void> {
        std::string udpText = "ports.qel.test:8080";
        auto [udp, uec] = co_await resolveUdp(std::move(udpText), dnsServer_);
        EXPECT_FALSE(uec) << uec.message();
        EXPECT_THAT(udp, ElementsAre(asio::ip::udp::endpoint(make_address("10.0.0.9"), 8080)));
        std::string tcpText = "ports.qel.test:443";
        auto [tcp, tec] = co_await resolveTcp(std::move(tcpText), dnsServer_);
        EXPECT_FALSE(tec) << tec.message();
        EXPECT_THAT(tcp, ElementsAre(asio::ip::tcp::endpoint(make_address("10.0.0.9"), 443)));
        // The name is in the table, so the absent port is the only thing wrong with this text.
        std::string bad = "ports.qel.test";
        auto [none, bec] = co_await resolveTcp(std::move(bad), dnsServer_);
        EXPECT_EQ(bec, make_error_code(AddrErrc::missingPort));
        EXPECT_THAT(none, IsEmpty());
    });
}

// In this mode the UDP replies carry no addresses, so both expected addresses can only have come
// over TCP. The responder uses one port number for both transports, which lets the same setting
// serve the second attempt.
TEST_F(NetTest, TruncatedAnswerIsAskedAgainOverTcpAtTheConfiguredServer) {
    DnsResponder dns(kLoopback, DnsResponder::Mode::truncateUdp);
    dns.set("big.qel.test", {make_address("10.0.0.3"), make_address("10.0.0.4")});
    useDnsServer(dns.hostPort());
    runAsync([&]() -> asio::awaitable<void> {
        std::string name = "big.qel.test";
        auto [addresses, ec] = co_await resolveHost(std::move(name), dnsServer_);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_THAT(addresses, UnorderedElementsAre(make_address("10.0.0.3"), make_address("10.0.0.4")));
    });
    EXPECT_GT(dns.udpQuestions(), 0);
    EXPECT_GT(dns.tcpQuestions(), 0);
}

TEST_F(NetTest, Ipv6ServerAddress) {
    if (!test::ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback";
    // Runs once per transport, because the bracketed server address has to work for the UDP socket
    // and for the TCP connection. Each round has a responder, and so a port, of its own.
    for (auto mode : {DnsResponder::Mode::answer, DnsResponder::Mode::truncateUdp}) {
        DnsResponder dns(make_address("::1"), mode);
        dns.set("six.qel.test", {make_address("10.0.0.6")});
        useDnsServer(dns.hostPort());
        runAsync([&]() -> asio::awaitable<void> {
            std::string name = "six.qel.test";
            auto [addresses, ec] = co_await resolveHost(std::move(name), dnsServer_);
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_THAT(addresses, ElementsAre(make_address("10.0.0.6")));
        });
        EXPECT_GT(dns.udpQuestions() + dns.tcpQuestions(), 0);
    }
}

// The truncated UDP reply sends the client to TCP, where the connection attempt just hangs. Two
// tries of 300 ms take about 0.6 s if they follow each other, far below the 10 s bound, while a
// single 30 s query wait would overrun it.
TEST_F(NetTest, TcpConnectionToABlackHoledServerIsAbandonedAtTheLimit) {
    DnsResponder dns(kLoopback, DnsResponder::Mode::truncateUdpBlackHoleTcp);
    dns.set("hole.qel.test", {make_address("10.0.0.5")});
    useDnsServer(dns.hostPort());
    // Queries would wait 30 s for an answer: only the connect limit can end the
    // lookup within the bound below.
    dns::setConnectLimit(300ms);
    dns::setQueryLimits(30s, 2);
    // The counters run on from earlier tests in the same process, so only the difference is
    // meaningful.
    const auto before = dns::counters();
    runAsync(
        [&]() -> asio::awaitable<void> {
            std::string name = "hole.qel.test";
            auto [addresses, ec] = co_await resolveHost(std::move(name), dnsServer_);
            EXPECT_THAT(addresses, IsEmpty());
            EXPECT_EQ(ec, std::error_code(ARES_ETIMEOUT, resolverCategory())) << ec.message();
        },
        10s);
    EXPECT_GT(dns.udpQuestions(), 0);
    // A question can only be sent on an established connection, so none may be counted.
    EXPECT_EQ(dns.tcpQuestions(), 0);
    EXPECT_GE(dns::counters().connectTimeouts - before.connectTimeouts, 2u);  // one per try
}

// A single try would wait 30 s, so only the caller's 200 ms can end the lookup inside the 10 s
// bound. The error is Errc::timeout and not ARES_ETIMEOUT, which keeps the caller's deadline apart
// from the resolver's own limits.
TEST_F(NetTest, LookupIsAbandonedAtTheCallersDeadline) {
    DnsResponder dns(kLoopback, DnsResponder::Mode::silent);
    useDnsServer(dns.hostPort());
    dns::setQueryLimits(30s, 2);
    runAsync(
        [&]() -> asio::awaitable<void> {
            std::string name = "quiet.qel.test";
            // A point in time, not a duration: it starts to run here, before the lookup is made.
            Deadline until = Clock::now() + 200ms;
            auto [addresses, ec] = co_await resolveHost(std::move(name), until, dnsServer_);
            EXPECT_THAT(addresses, IsEmpty());
            EXPECT_EQ(ec, Errc::timeout) << ec.message();
        },
        10s);
    EXPECT_GT(dns.udpQuestions(), 0);
}

TEST_F(NetTest, DnsServerSettingMustBeAnAddressAndPort) {
    for (const char* setting : {"dns.example:53", "127.0.0.1", "127.0.0.1:0", "nonsense"}) {
        useDnsServer(setting);
        runAsync([&]() -> asio::awaitable<void> {
            std::string name = "alpha.qel.test";
            auto [addresses, ec] = co_await resolveHost(std::move(name), dnsServer_);
            EXPECT_THAT(addresses, IsEmpty());
            EXPECT_EQ(ec, make_error_code(AddrErrc::badDnsServer)) << setting << " gave " << ec.message();
        });
    }
}

TEST_F(NetTest, HostsFileIsConsultedBeforeDns) {
    std::ifstream hosts("/etc/hosts");
    std::stringstream text;
    text << hosts.rdbuf();
    // If the file cannot be opened, the text stays empty and the test is skipped as well.
    if (text.str().find("127.0.0.1") == std::string::npos || text.str().find("localhost") == std::string::npos)
        GTEST_SKIP() << "/etc/hosts has no localhost entry";
    DnsResponder dns(kLoopback);
    useDnsServer(dns.hostPort());
    runAsync([&]() -> asio::awaitable<void> {
        std::string name = "localhost";
        auto [addresses, ec] = co_await resolveHost(std::move(name), dnsServer_);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_THAT(addresses, Not(IsEmpty()));
        for (const auto& a : addresses) EXPECT_TRUE(a.is_loopback()) << a.to_string();
    });
    EXPECT_EQ(dns.udpQuestions(), 0);
}

// Lookups from two event loops on two threads at once, many in flight on each.
TEST_F(NetTest, ConcurrentLookupsFromSeveralThreads) {
    DnsResponder dns(kLoopback);
    constexpr int kNames = 12;
    for (int i = 0; i < kNames; ++i) dns.set("n" + std::to_string(i) + ".qel.test", {make_address("10.1.0." + std::to_string(i + 1))});
    useDnsServer(dns.hostPort());
    // Each call has its own loop, counter and signal. The two threads share only the responder and
    // dnsServer_, which is set before they start and not changed while they run.
    auto worker = [&] {
        runAsync([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            int done = 0;
            OneShotSignal allDone;
            for (int i = 0; i < kNames; ++i) {
                // The index is copied because the loop has moved on by the time a lookup resumes.
                // The other captures are references into this coroutine's frame, which stays alive
                // because it waits for allDone below.
                asio::co_spawn(
                    ex,
                    [&, i]() -> asio::awaitable<void> {
                        std::string name = "n" + std::to_string(i) + ".qel.test";
                        auto [addresses, ec] = co_await resolveHost(std::move(name), dnsServer_);
                        EXPECT_FALSE(ec) << ec.message();
                        EXPECT_THAT(addresses, ElementsAre(make_address("10.1.0." + std::to_string(i + 1))));
                        // The twelfth lookup to finish fires the signal. Failed expectations do
                        // not return early, so a wrong answer still counts as done and the wait
                        // ends.
                        if (++done == kNames) allDone.fire();
                    },
                    asio::detached);
            }
            bool finished = co_await allDone.wait();
            EXPECT_TRUE(finished);
        });
    };
    std::thread other(worker);
    worker();
    // Must come before dns and worker go out of scope, since the other thread uses both;
    // destroying a thread that is still joinable would also end the program.
    other.join();
}

}  // namespace
}  // namespace qel
