// The Dialer in-process: how it paces its attempts when they fail.
#include "client/dialer.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "dns_responder.h"
#include "util/log.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Tests change the settings and the log sink; both are put back.
class DialerTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = currentSettings(); }
    void TearDown() override {
        setLogSink({});
        publishSettings(saved_);
    }
    static void useDnsServer(const std::string& hostPort) {
        auto s = std::make_shared<Settings>(*currentSettings());
        s->dnsServer = hostPort;
        publishSettings(std::move(s));
    }

private:
    std::shared_ptr<const Settings> saved_;
};

bool contains(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

TEST_F(DialerTest, AnUnresolvableNameIsTriedAgainAfterPausesNotInALoop) {
    test::DnsResponder dns(kLoopback);  // knows no name: every answer is "no such name"
    useDnsServer(dns.hostPort());
    Dialer dialer("nx.qel.test:4000", "nx.qel.test", {4000}, Bytes(32, 7));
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
