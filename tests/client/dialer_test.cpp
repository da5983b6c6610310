// The Dialer in-process: how it paces its attempts when they fail, against a
// loopback DNS server, loopback UDP ports and an in-memory link to a server.
#include "client/dialer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "dns_responder.h"
#include "server/server.h"
#include "support/run_async.h"
#include "support/tunnel_ends.h"
#include "transport/kcp_listener.h"
#include "transport/memory_link.h"
#include "util/log.h"
#include "util/worker_pool.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Tests change the log sink; it is put back. A Dialer of a test takes its
// settings from a record of the test's own.
class DialerTest : public ::testing::Test {
protected:
    void TearDown() override { setLogSink({}); }
    // A source of the default settings with `hostPort` as the DNS server.
    static SettingsSource withDnsServer(const std::string& hostPort) {
        auto s = std::make_shared<Settings>();
        s->dnsServer = hostPort;
        return [s = std::shared_ptr<const Settings>(std::move(s))] { return s; };
    }
};

bool contains(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

using std::chrono::milliseconds;

TEST(DialBackoff, PausesGrowFromTheFirstBoundToTheCapWithEveryFailureInARow) {
    DialBackoff backoff;
    milliseconds expectedBound = DialBackoff::kFirstPause;
    for (int failure = 1; failure <= 40; ++failure) {
        SCOPED_TRACE(failure);
        const auto pause = backoff.after(DialOutcome::failedAtOnce);
        ASSERT_TRUE(pause.has_value());
        EXPECT_EQ(backoff.bound(), expectedBound);
        EXPECT_GE(*pause, expectedBound / 2);
        EXPECT_LE(*pause, expectedBound);
        expectedBound = std::min(expectedBound * 2, DialBackoff::kMaxPause);
    }
    EXPECT_EQ(backoff.bound(), DialBackoff::kMaxPause);
}

// A session renewing for want of stream ids wants its successor at once too.
TEST(DialBackoff, ALostSessionOrATimedOutHandshakeRedialsAtOnceAndStartsOver) {
    for (const DialOutcome outcome : {DialOutcome::sessionEnded, DialOutcome::timedOut, DialOutcome::renewing}) {
        DialBackoff backoff;
        for (int i = 0; i < 10; ++i) backoff.after(DialOutcome::failedAtOnce);
        ASSERT_EQ(backoff.bound(), DialBackoff::kMaxPause);
        EXPECT_EQ(backoff.after(outcome), std::nullopt);
        EXPECT_EQ(backoff.after(outcome), std::nullopt);
        const auto pause = backoff.after(DialOutcome::failedAtOnce);
        ASSERT_TRUE(pause.has_value());
        EXPECT_EQ(backoff.bound(), DialBackoff::kFirstPause);
        EXPECT_LE(*pause, DialBackoff::kFirstPause);
    }
}

TEST(DialBackoff, PausesAtTheCapAreSpreadOverItsUpperHalf) {
    DialBackoff backoff;
    for (int i = 0; i < 10; ++i) backoff.after(DialOutcome::failedAtOnce);
    std::set<milliseconds::rep> seen;
    for (int i = 0; i < 50; ++i) seen.insert(backoff.after(DialOutcome::failedAtOnce)->count());
    // 2501 values are possible: 50 draws giving fewer than 10 of them is next to impossible.
    EXPECT_GE(seen.size(), 10u);
    EXPECT_GE(*seen.begin(), DialBackoff::kMaxPause.count() / 2);
    EXPECT_LE(*seen.rbegin(), DialBackoff::kMaxPause.count());
}

TEST_F(DialerTest, AnUnresolvableNameIsAFailureAtOnce) {
    test::DnsResponder dns(kLoopback);
    Dialer dialer("nx.qel.test:4000", "nx.qel.test", {4000}, Bytes(32, 7));
    dialer.settingsSource = withDnsServer(dns.hostPort());
    dialer.bc = DatagramCipher::create(dialer.kcpKey);
    std::optional<DialOutcome> outcome;
    test::runAsync([&]() -> asio::awaitable<void> { outcome = co_await dialer.dial(); }, 20s);
    EXPECT_EQ(outcome, DialOutcome::failedAtOnce);
}

TEST_F(DialerTest, AServerThatNeverAnswersTimesTheHandshakeOut) {
    const test::TunnelEnds ends = test::tunnelEnds();
    // A bound UDP port that reads nothing and answers nothing.
    asio::io_context quiet;
    asio::ip::udp::socket silent(quiet, asio::ip::udp::endpoint(kLoopback, 0));
    const auto port = silent.local_endpoint().port();
    Dialer dialer("127.0.0.1:" + std::to_string(port), "127.0.0.1", {port}, Bytes(32, 7));
    dialer.settingsSource = ends.client.source();
    dialer.bc = DatagramCipher::create(dialer.kcpKey);
    std::optional<DialOutcome> outcome;
    test::runAsync([&]() -> asio::awaitable<void> { outcome = co_await dialer.dial(); }, 20s);
    EXPECT_EQ(outcome, DialOutcome::timedOut);
    EXPECT_FALSE(dialer.alive);
}

// Attempts that fail at once, for two reasons: a name that does not resolve,
// and a server whose key the client does not know (the client refuses the
// handshake). The Dialer keeps trying, a few times rather than thousands of
// times; it is stopped right after a failed attempt.
TEST_F(DialerTest, AttemptsThatFailAtOnceAreRepeatedAfterPausesNotInALoop) {
    struct Case {
        const char* name;
        bool unknownServerKey;  // else: a name that does not resolve
    };
    for (const Case c : {Case{"unresolvable name", false}, Case{"server key refused", true}}) {
        SCOPED_TRACE(c.name);
        test::DnsResponder dns(kLoopback);  // knows no name: every answer is "no such name"
        Settings base;
        base.tKey = Bytes(32, 7);
        test::TunnelEnds ends = test::tunnelEnds(base);
        ends.client.edit([](Settings& s) { s.remotePublicKey = Bytes(32, 0x42); });  // not the server's
        auto net = std::make_shared<MemoryNetwork>();
        const std::string address = c.unknownServerKey ? "127.0.0.1:7330" : "nx.qel.test:4000";
        std::unique_ptr<Dialer> dialer;
        if (c.unknownServerKey) {
            dialer = std::make_unique<Dialer>(address, "127.0.0.1", std::vector<std::uint16_t>{7330}, base.tKey);
            dialer->settingsSource = ends.client.source();
            dialer->network = net;
        } else {
            dialer = std::make_unique<Dialer>(address, "nx.qel.test", std::vector<std::uint16_t>{4000}, base.tKey);
            dialer->settingsSource = withDnsServer(dns.hostPort());
        }
        asio::io_context io;
        // The sink runs on this thread, inside the loop. Once told to, it stops
        // the loop right after the next failed attempt, so that no attempt is in
        // flight when the loop is destroyed.
        int dials = 0, failures = 0, connected = 0;
        bool stopAfterFailure = false, stopped = false;
        setLogSink([&](std::string_view line) {
            if (contains(line, "dial remote " + address)) ++dials;
            if (contains(line, "connected remote")) ++connected;
            if (contains(line, "failed to dial " + address + ": ")) {
                ++failures;
                if (stopAfterFailure) {
                    stopped = true;
                    io.stop();
                }
            }
        });
        bool listening = !c.unknownServerKey;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            if (c.unknownServerKey) {
                const auto settings = ends.server.get();
                DatagramCipherPtr cipher = DatagramCipher::create(settings->tKey);
                auto [listener, ec] = co_await KcpListener::listen(address, std::move(cipher), settings->dataShards,
                                                                   settings->parityShards, {}, net);
                if (ec) co_return;
                listening = true;
                asio::co_spawn(executor,
                               servePort(std::move(listener), std::make_shared<ServerSessions>(),
                                         ends.server.source()),
                               asio::detached);
            }
            asio::co_spawn(executor, dialer->Dial(), asio::detached);
        }, asio::detached);
        // A stretch in which a loop makes dozens of attempts at the least (each
        // a few milliseconds, or tens under the sanitizers), while the pauses,
        // at least 50, 100, 200, 400 and 800 ms, leave room for six; one more
        // may come before the stop. The count within it is the test.
        io.run_for(2s);
        stopAfterFailure = true;
        io.run_for(10s);
        setLogSink({});
        // What the server's side handed to the worker pool (opening and signing
        // handshake messages) posts back to the loop: it ends before the loop goes.
        const auto poolDeadline = std::chrono::steady_clock::now() + 10s;
        while (poolJobsInFlight() > 0 && std::chrono::steady_clock::now() < poolDeadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(poolJobsInFlight(), 0);
        ASSERT_TRUE(listening);
        ASSERT_TRUE(stopped) << "the attempt under way did not end";
        EXPECT_GE(dials, 2);
        EXPECT_LE(dials, 10);
        EXPECT_EQ(failures, dials);
        EXPECT_EQ(connected, 0);
        EXPECT_LE(dns.udpQuestions() + dns.tcpQuestions(), 100);
        EXPECT_FALSE(dialer->alive);
    }
}

}  // namespace
}  // namespace qel
