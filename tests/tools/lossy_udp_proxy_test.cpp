// The lossy UDP proxy relays both ways and impairs the link as configured,
// reproducibly for a given seed.
#include "tools/lossy_udp_proxy.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// One end of the link: a blocking socket bound to loopback on a port the system picks, so tests
// running side by side do not collide.
struct Peer {
    asio::io_context io;
    udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    udp::endpoint address() const { return socket.local_endpoint(); }

    void send(const std::string& text, const udp::endpoint& to) { socket.send_to(asio::buffer(text), to); }

    // One datagram, or none when nothing arrives within the limit.
    std::optional<std::string> receive(std::chrono::milliseconds limit = 5s, udp::endpoint* from = nullptr) {
        // The poll supplies the time limit, since receive_from alone would block for good when a
        // datagram is lost. A timeout and a poll error both come back as none.
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        std::string buf(65536, '\0');
        udp::endpoint sender;
        std::size_t n = socket.receive_from(asio::buffer(buf), sender);
        if (from) *from = sender;
        buf.resize(n);
        return buf;
    }
};

// Checks the condition about every millisecond, and once before the first sleep, so one that
// already holds costs no time. Needed because the proxy's counters change on another thread.
template <class Pred>
bool waitFor(Pred done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

LossyUdpProxyConfig configFor(const Peer& target) {
    LossyUdpProxyConfig c;
    c.target = target.address();
    return c;
}

TEST(LossyUdpProxy, RelaysBothWaysInOrderWhenUnimpaired) {
    Peer client, target;
    LossyUdpProxy proxy(configFor(target));
    ASSERT_FALSE(proxy.start());
    // The proxy does not expose the address of its socket towards the target, so the test learns
    // it from the first datagrams and sends the replies there.
    udp::endpoint proxyTargetSide;
    for (int i = 0; i < 20; ++i) client.send("up " + std::to_string(i), proxy.endpoint());
    for (int i = 0; i < 20; ++i) {
        auto got = target.receive(5s, &proxyTargetSide);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(*got, "up " + std::to_string(i));
    }
    // The proxy drops replies until it knows a client; the datagrams received above prove that it
    // does.
    for (int i = 0; i < 20; ++i) target.send("down " + std::to_string(i), proxyTargetSide);
    for (int i = 0; i < 20; ++i) {
        udp::endpoint from;
        auto got = client.receive(5s, &from);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(*got, "down " + std::to_string(i));
        // The client must see replies come from the very address it sends to.
        EXPECT_EQ(from, proxy.endpoint());
    }
    EXPECT_EQ(proxy.toTarget().received, 20u);
    EXPECT_TRUE(waitFor([&] { return proxy.toClient().sent == 20; }));  // counted after the send completes
    proxy.stop();
    // The second call finds no thread to join and only closes sockets that are closed already.
    proxy.stop();
}

TEST(LossyUdpProxy, LossOneDropsEverything) {
    Peer client, target;
    auto config = configFor(target);
    config.toTarget.loss = 1;
    LossyUdpProxy proxy(config);
    ASSERT_FALSE(proxy.start());
    for (int i = 0; i < 10; ++i) client.send("lost", proxy.endpoint());
    ASSERT_TRUE(waitFor([&] { return proxy.toTarget().received == 10; }));
    EXPECT_EQ(proxy.toTarget().dropped, 10u);
    EXPECT_EQ(proxy.toTarget().sent, 0u);
    // Silence can only be shown by waiting, so the limit is kept short.
    EXPECT_FALSE(target.receive(20ms));
}

TEST(LossyUdpProxy, DuplicateOneSendsEverythingTwiceAndDelaysApply) {
    Peer client, target;
    auto config = configFor(target);
    config.toTarget.duplicate = 1;
    config.toTarget.delay = 2ms;
    LossyUdpProxy proxy(config);
    ASSERT_FALSE(proxy.start());
    for (int i = 0; i < 10; ++i) client.send(std::to_string(i), proxy.endpoint());
    std::vector<std::string> got;
    for (int i = 0; i < 20; ++i) {
        auto d = target.receive();
        ASSERT_TRUE(d) << i;
        got.push_back(*d);
    }
    // Each copy has its own timer, so arrival order is not relied on. Sorted, the copies of i
    // stand at 2i and 2i + 1: "3" is at 6 and 7. Single digits keep text order equal to number
    // order.
    std::sort(got.begin(), got.end());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(got[static_cast<std::size_t>(2 * i)], std::to_string(i));
        EXPECT_EQ(got[static_cast<std::size_t>(2 * i + 1)], std::to_string(i));
    }
}

// Replies go to whoever sent to the proxy last (a client that reopens its socket).
TEST(LossyUdpProxy, FollowsTheLatestClient) {
    Peer first, second, target;
    LossyUdpProxy proxy(configFor(target));
    ASSERT_FALSE(proxy.start());
    udp::endpoint targetSide;
    first.send("a", proxy.endpoint());
    ASSERT_TRUE(target.receive(5s, &targetSide));
    second.send("b", proxy.endpoint());
    // Once "b" has arrived the proxy has recorded the second peer as its client; a reply sent
    // earlier could still go to the first.
    ASSERT_TRUE(target.receive());
    target.send("reply", targetSide);
    auto got = second.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "reply");
    EXPECT_FALSE(first.receive(20ms));
}

// Only the client sends and no rate is set, so the draws depend on the seed and the order of
// arrival, not on timing.
TEST(LossyUdpProxy, SameSeedSameFate) {
    auto run = [](std::uint64_t seed) {
        Peer client, target;
        auto config = configFor(target);
        config.seed = seed;
        config.toTarget.loss = 0.3;
        config.toTarget.duplicate = 0.2;
        config.toTarget.reorder = 0.3;
        config.toTarget.reorderDelay = 5ms;
        config.toTarget.reorderSpread = 2ms;
        // Asks for 1 MiB so that the burst of 100 datagrams fits; one lost in a socket buffer
        // would shift the draws of those after it.
        config.socketBuffer = 1 << 20;
        config.toTarget.jitter = 3ms;
        LossyUdpProxy proxy(config);
        EXPECT_FALSE(proxy.start());
        for (int i = 0; i < 100; ++i) client.send(std::to_string(i), proxy.endpoint());
        const auto& c = proxy.toTarget();
        // Each datagram that is not dropped is sent once, plus once more if duplicated: 100
        // received, 30 dropped and 14 duplicated make 84 sent. Delayed copies are counted when
        // their sends complete, hence the wait.
        EXPECT_TRUE(waitFor([&] { return c.received == 100 && c.sent == c.received - c.dropped + c.duplicated; }));
        std::vector<std::string> got;
        for (std::uint64_t i = 0; i < c.sent; ++i) {
            auto d = target.receive();
            // Stops at the first gap instead of waiting out the limit for each missing datagram;
            // the size check below then reports it.
            if (!d) break;
            got.push_back(*d);
        }
        EXPECT_EQ(got.size(), c.sent.load());
        EXPECT_GT(c.dropped, 0u);
        EXPECT_GT(c.duplicated, 0u);
        EXPECT_GT(c.reordered, 0u);
        // Arrival order hangs on timers and scheduling, so runs are compared by which datagrams
        // arrived and how often.
        std::sort(got.begin(), got.end());
        return got;
    };
    auto a = run(42);
    auto b = run(42);
    auto c = run(43);
    EXPECT_EQ(a, b);
    // Shows that the seed really drives the outcome, which equal runs alone would not.
    EXPECT_NE(a, c);
}

}  // namespace
}  // namespace qel::test
