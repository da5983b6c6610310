// The Dialer in-process: how it paces its attempts when they fail.
#include "client/dialer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "dns_responder.h"
#include "support/run_async.h"
#include "support/tunnel_ends.h"
#include "util/log.h"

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

TEST_F(DialerTest, AnUnresolvableNameIsTriedAgainAfterPausesNotInALoop) {
    test::DnsResponder dns(kLoopback);  // knows no name: every answer is "no such name"
    Dialer dialer("nx.qel.test:4000", "nx.qel.test", {4000}, Bytes(32, 7));
    dialer.settingsSource = withDnsServer(dns.hostPort());
    asio::io_context io;
    // The sink runs on this thread, inside the loop. Once told to, it stops the
    // loop right after the next failed attempt, so that no lookup is in flight
    // when the loop is destroyed.
    int dials = 0, failures = 0;
    bool stopAfterFailure = false, stopped = false;
    setLogSink([&](std::string_view line) {
        if (contains(line, "dial remote nx.qel.test:4000")) ++dials;
        if (contains(line, "failed to dial nx.qel.test:4000: ")) {
            ++failures;
            if (stopAfterFailure) {
                stopped = true;
                io.stop();
            }
        }
    });
    asio::co_spawn(io, dialer.Dial(), asio::detached);
    io.run_for(2s);
    stopAfterFailure = true;
    io.run_for(10s);
    ASSERT_TRUE(stopped) << "the attempt under way did not end";
    // It keeps trying, a few times rather than thousands of times.
    EXPECT_GE(dials, 2);
    EXPECT_LE(dials, 20);
    EXPECT_EQ(failures, dials);
    EXPECT_LE(dns.udpQuestions() + dns.tcpQuestions(), 100);
    EXPECT_FALSE(dialer.alive);
}

}  // namespace
}  // namespace qel
