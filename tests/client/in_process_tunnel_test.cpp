// Both ends of the tunnel in one process: a real Dialer on the client side and
// servePort / acceptClient on the server side, with their relays, over an
// in-memory datagram link that loses, duplicates, reorders and delays. What
// only a process shows (start-up, logs, signals, reload) is left to the
// end-to-end tests.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/dialer.h"
#include "config/settings.h"
#include "server/server.h"
#include "support/half_close.h"
#include "support/run_async.h"
#include "support/tcp_echo.h"
#include "support/tunnel_ends.h"
#include "transport/kcp_listener.h"
#include "mux/mux_credit.h"
#include "mux/mux_session.h"
#include "transport/memory_link.h"
#include "util/log.h"
#include "util/stats.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Each end has settings and a key pair of its own, as two hosts would: the
// Dialer takes its snapshots from the client's record, servePort and its
// sessions from the server's.
class InProcessTunnel : public ::testing::Test {
protected:
    static Settings base() {
        Settings s;
        s.tKey = Bytes(32, 0x3c);
        return s;
    }
    test::TunnelEnds ends_ = test::tunnelEnds(base());

    void addDestination(const std::string& name, std::uint16_t port) {
        ends_.server.edit([&](Settings& s) { s.dsts[name] = "127.0.0.1:" + std::to_string(port); });
    }
    // A Dialer of the client's end to `address` over `net`.
    std::unique_ptr<Dialer> clientDialer(const std::string& address, std::uint16_t port,
                                         const std::shared_ptr<MemoryNetwork>& net) {
        const Bytes key = ends_.client.get()->tKey;
        auto dialer = std::make_unique<Dialer>(address, "127.0.0.1", std::vector<std::uint16_t>{port}, key);
        dialer->bc = DatagramCipher::create(key);
        dialer->network = net;
        dialer->settingsSource = ends_.client.source();
        return dialer;
    }
    // The server's port at `address` on `net` and `dialer`'s session to it;
    // true once the session is up (within 30 s).
    asio::awaitable<bool> startTunnel(std::string address, std::shared_ptr<MemoryNetwork> net,
                                      std::shared_ptr<ServerSessions> sessions, Dialer& dialer) {
        auto executor = co_await asio::this_coro::executor;
        const auto settings = ends_.server.get();
        DatagramCipherPtr cipher = DatagramCipher::create(settings->tKey);
        auto [listener, lec] = co_await KcpListener::listen(std::move(address), std::move(cipher),
                                                            settings->dataShards, settings->parityShards, {}, net);
        if (lec) co_return false;
        asio::co_spawn(executor, servePort(std::move(listener), std::move(sessions), ends_.server.source()),
                       asio::detached);
        asio::co_spawn(executor, dialer.Dial(), asio::detached);
        auto up = [&dialer] { return dialer.alive; };
        co_return co_await test::waitUntil(up, std::chrono::seconds(30));
    }
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 509);
    return b;
}

// Writes and reads at once (the path holds less than a large transfer) and
// expects the bytes back.
asio::awaitable<void> echoBoth(std::shared_ptr<tcp::socket> user, std::vector<std::uint8_t> bytes, int& done) {
    auto sent = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, [user, sent]() -> asio::awaitable<void> {
        auto [ec, n] = co_await asio::async_write(*user, asio::buffer(*sent), asTuple);
        EXPECT_FALSE(ec) << ec.message();
    }, asio::detached);
    std::vector<std::uint8_t> got(sent->size());
    auto [ec, n] = co_await asio::async_read(*user, asio::buffer(got), asTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(got == *sent) << "bytes differ";
    ++done;
}

TEST_F(InProcessTunnel, ConnectionsRelayIntactOverALossyLink) {
    auto net = std::make_shared<MemoryNetwork>(2026);
    net->setFaults({.loss = 0.05, .duplicate = 0.02, .reorder = 0.05, .delay = 2ms, .jitter = 1ms});
    auto dialerOwned = clientDialer("127.0.0.1:7300", 7300, net);
    Dialer& dialer = *dialerOwned;
    auto sessions = std::make_shared<ServerSessions>();

    test::runAsync([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // The destination: an echo for each of the connections.
        constexpr int kConnections = 3;
        tcp::acceptor echo(executor, {asio::ip::address_v4::loopback(), 0});
        addDestination("echo", echo.local_endpoint().port());
        for (int i = 0; i < kConnections; ++i) asio::co_spawn(executor, test::echoOneConnection(echo), asio::detached);

        // The server's port and the client's Dialer, on the in-memory link.
        const bool up = co_await startTunnel("127.0.0.1:7300", net, sessions, dialer);
        CO_ASSERT(up);

        // Each local connection handed to the Dialer as the client's accept task does.
        tcp::acceptor local(executor, {asio::ip::address_v4::loopback(), 0});
        int done = 0;
        for (int i = 0; i < kConnections; ++i) {
            auto user = std::make_shared<tcp::socket>(executor);
            co_await user->async_connect(local.local_endpoint(), asio::use_awaitable);
            auto [aec, conn] = co_await local.async_accept(asTuple);
            CO_ASSERT(!aec);
            asio::co_spawn(executor, [&dialer, conn = std::move(conn)]() mutable -> asio::awaitable<void> {
                Dst handover{std::move(conn), "echo"};
                co_await dialer.C.send(handover);
            }, asio::detached);
            asio::co_spawn(executor, echoBoth(user, pattern(300'000, static_cast<std::uint8_t>(i)), done),
                           asio::detached);
        }
        const bool allEchoed = co_await test::waitUntil([&] { return done == kConnections; }, 60s);
        EXPECT_TRUE(allEchoed);
        EXPECT_EQ(sessions->size(), 1u);  // one session carried every stream
        EXPECT_GT(net->counts().lost, 0u);
        EXPECT_GT(net->counts().duplicated, 0u);
        EXPECT_GT(net->counts().reordered, 0u);
    }, 90s);
}

// One connection over a link with 20 ms each way, echoed: with adaptive tuning
// its stream windows grow (credit is drawn from the process-wide pool while it
// runs and given back when it ends), with fixed tuning they never do; every
// byte arrives either way.
TEST_F(InProcessTunnel, StreamWindowsGrowOnALongLinkWithAdaptiveTuningOnly) {
    const auto pool = processMuxCredit();
    std::uint16_t port = 7310;
    for (const Tuning tuning : {Tuning::adaptive, Tuning::fixed}) {
        const bool adaptive = tuning == Tuning::adaptive;
        SCOPED_TRACE(adaptive ? "adaptive" : "fixed");
        ends_.client.edit([&](Settings& s) { s.tuning = tuning; });
        ends_.server.edit([&](Settings& s) { s.tuning = tuning; });
        ASSERT_EQ(pool->inUse(), 0);

        auto net = std::make_shared<MemoryNetwork>(7);
        net->setFaults({.delay = 20ms});
        const std::string address = "127.0.0.1:" + std::to_string(port);
        auto dialerOwned = clientDialer(address, port, net);
        Dialer& dialer = *dialerOwned;
        auto sessions = std::make_shared<ServerSessions>();
        std::int64_t mostCredit = 0;

        test::runAsync([&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            tcp::acceptor echo(executor, {asio::ip::address_v4::loopback(), 0});
            addDestination("echo", echo.local_endpoint().port());
            asio::co_spawn(executor, test::echoOneConnection(echo), asio::detached);
            const bool up = co_await startTunnel(address, net, sessions, dialer);
            CO_ASSERT(up);

            tcp::acceptor local(executor, {asio::ip::address_v4::loopback(), 0});
            auto user = std::make_shared<tcp::socket>(executor);
            co_await user->async_connect(local.local_endpoint(), asio::use_awaitable);
            auto [aec, conn] = co_await local.async_accept(asTuple);
            CO_ASSERT(!aec);
            asio::co_spawn(executor, [&dialer, conn = std::move(conn)]() mutable -> asio::awaitable<void> {
                Dst handover{std::move(conn), "echo"};
                co_await dialer.C.send(handover);
            }, asio::detached);
            int done = 0;
            asio::co_spawn(executor, echoBoth(user, pattern(3'000'000, 3), done), asio::detached);
            const bool echoed = co_await test::waitUntil([&] {
                mostCredit = std::max(mostCredit, pool->inUse());
                return done == 1;
            }, 90s);
            EXPECT_TRUE(echoed);
            // The connection's end ends the stream on both sides: the credit is back.
            user->close();
            const bool creditBack = co_await test::waitUntil([&] { return pool->inUse() == 0; }, 10s);
            EXPECT_TRUE(creditBack);
        }, 120s);
        if (adaptive)
            EXPECT_GT(mostCredit, 0);
        else
            EXPECT_EQ(mostCredit, 0);
        ++port;
    }
}

// Local programs that send a request and shut down their sending (HTTP/1.0
// clients, `nc -N`, `printf ... | socat`), one after another over one session:
// each gets its whole reply, then the end of the connection.
TEST_F(InProcessTunnel, HalfClosedConnectionsGetTheirWholeReply) {
    auto net = std::make_shared<MemoryNetwork>(2027);
    net->setFaults({.loss = 0.02, .duplicate = 0.01, .reorder = 0.02, .delay = 2ms, .jitter = 1ms});
    auto dialerOwned = clientDialer("127.0.0.1:7301", 7301, net);
    Dialer& dialer = *dialerOwned;
    auto sessions = std::make_shared<ServerSessions>();
    const std::vector<std::uint8_t> body = pattern(150'000, 21);
    const std::string httpRequest = "GET / HTTP/1.0\r\nHost: web\r\n\r\n";
    const std::vector<std::uint8_t> late = {'l', 'a', 't', 'e'};
    struct Case {
        const char* name;
        test::Destination destination;
        std::vector<std::uint8_t> request, reply;
        int repeat;
    };
    const std::vector<Case> cases = {
        {"echo", test::echoToTheEnd(), pattern(20'000, 1), pattern(20'000, 1), 20},
        {"http/1.0", test::http10Server(body), {httpRequest.begin(), httpRequest.end()}, test::http10Response(body), 20},
        {"answers after 300 ms", test::answersLate(300ms, late), {'?'}, late, 5},
    };

    test::runAsync([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        const bool up = co_await startTunnel("127.0.0.1:7301", net, sessions, dialer);
        CO_ASSERT(up);
        tcp::acceptor local(executor, {asio::ip::address_v4::loopback(), 0});

        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto acceptor = std::make_shared<tcp::acceptor>(executor, tcp::endpoint{asio::ip::address_v4::loopback(), 0});
            addDestination("dst", acceptor->local_endpoint().port());
            int whole = 0;
            for (int i = 0; i < c.repeat; ++i) {
                asio::co_spawn(executor, test::serveOne(acceptor, c.destination), asio::detached);
                tcp::socket user(executor);
                co_await user.async_connect(local.local_endpoint(), asio::use_awaitable);
                auto [aec, conn] = co_await local.async_accept(asTuple);
                CO_ASSERT(!aec);
                asio::co_spawn(executor, [&dialer, conn = std::move(conn)]() mutable -> asio::awaitable<void> {
                    Dst handover{std::move(conn), "dst"};
                    co_await dialer.C.send(handover);
                }, asio::detached);
                auto reply = co_await test::requestThenHalfClose(user, c.request);
                if (reply && *reply == c.reply) ++whole;
            }
            EXPECT_EQ(whole, c.repeat) << "connections with their whole reply";
        }
        EXPECT_EQ(sessions->size(), 1u);
    }, 120s);
}

// Writes `bytes` and reads them back at once, leaving the connection open.
asio::awaitable<bool> echoesBack(tcp::socket& user, const std::vector<std::uint8_t>& bytes) {
    auto sent = std::make_shared<const std::vector<std::uint8_t>>(bytes);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, [&user, sent]() -> asio::awaitable<void> {
        auto [ec, n] = co_await asio::async_write(user, asio::buffer(*sent), asTuple);
        EXPECT_FALSE(ec) << ec.message();
    }, asio::detached);
    std::vector<std::uint8_t> got(sent->size());
    auto [ec, n] = co_await asio::async_read(user, asio::buffer(got), asTuple);
    co_return !ec && got == *sent;
}

// A session whose stream ids run out hands the new connections to a fresh
// session and serves its live ones to their end: each carries data both ways
// across the switch, is half-closed and gets all of its reply; the old session
// is closed (as retired) only after its last stream has ended, while the
// server serves both sessions of the one client key. Either the successor
// comes up while ids are left (reserve 2), or the last id goes first
// (reserve 0) and the Dialer takes no hand-over until the successor is up.
TEST_F(InProcessTunnel, StreamIdsRunningOutMoveNewConnectionsToAFreshSessionAndCutNone) {
    struct Case {
        const char* name;
        std::uint32_t reserve;
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {"successor before the last id", 2, 7320},
        {"last id before the successor", 0, 7321},
    };
    constexpr std::uint32_t kLive = 3;  // connections on the old session when its ids run low
    constexpr int kFresh = 2;          // connections while the old ones are still live
    std::mutex logLock;
    std::vector<std::string> log;
    setLogSink([&](std::string_view line) {
        std::lock_guard hold(logLock);
        log.emplace_back(line.substr(20));  // past "YYYY/MM/DD HH:MM:SS "
    });
    auto countLines = [&](const std::string& start) {
        std::lock_guard hold(logLock);
        return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(start); });
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard hold(logLock);
            log.clear();
        }
        auto net = std::make_shared<MemoryNetwork>(2028 + c.port);
        net->setFaults({.loss = 0.02, .duplicate = 0.01, .reorder = 0.02, .delay = 2ms, .jitter = 1ms});
        const std::string address = "127.0.0.1:" + std::to_string(c.port);
        auto dialerOwned = clientDialer(address, c.port, net);
        Dialer& dialer = *dialerOwned;
        dialer.streamIdReserve = c.reserve;
        std::vector<std::shared_ptr<MuxSession>> muxes;
        dialer.sessionStarted = [&](const std::shared_ptr<MuxSession>& mux) {
            // The first session has kLive opens left before the reserve.
            if (muxes.empty()) mux->setNextStreamId(UINT32_MAX - 2 * (kLive + c.reserve));
            muxes.push_back(mux);
        };
        auto sessions = std::make_shared<ServerSessions>();
        auto& retired = stats::counters().sessionsClosed[static_cast<std::size_t>(stats::SessionEnd::retired)];
        const std::uint64_t retiredBefore = retired.load();

        test::runAsync([&]() -> asio::awaitable<void> {
            // The sessions go before the io_context their sockets use.
            struct Forget {
                std::vector<std::shared_ptr<MuxSession>>& muxes;
                ~Forget() { muxes.clear(); }
            } forget{muxes};
            auto executor = co_await asio::this_coro::executor;
            const bool up = co_await startTunnel(address, net, sessions, dialer);
            CO_ASSERT(up);
            auto destination = std::make_shared<tcp::acceptor>(executor, tcp::endpoint{asio::ip::address_v4::loopback(), 0});
            addDestination("dst", destination->local_endpoint().port());
            tcp::acceptor local(executor, {asio::ip::address_v4::loopback(), 0});
            // A local connection to an echo, handed to the Dialer as the accept task does.
            auto connect = [&]() -> asio::awaitable<std::shared_ptr<tcp::socket>> {
                asio::co_spawn(executor, test::serveOne(destination, test::echoToTheEnd()), asio::detached);
                auto user = std::make_shared<tcp::socket>(executor);
                co_await user->async_connect(local.local_endpoint(), asio::use_awaitable);
                auto [aec, conn] = co_await local.async_accept(asTuple);
                EXPECT_FALSE(aec);
                asio::co_spawn(executor, [&dialer, conn = std::move(conn)]() mutable -> asio::awaitable<void> {
                    Dst handover{std::move(conn), "dst"};
                    co_await dialer.C.send(handover);
                }, asio::detached);
                co_return user;
            };
            auto halfCloseEchoes = [](tcp::socket& user, const std::vector<std::uint8_t>& bytes) -> asio::awaitable<bool> {
                auto reply = co_await test::requestThenHalfClose(user, bytes);
                co_return reply && *reply == bytes;
            };

            std::vector<std::shared_ptr<tcp::socket>> old;
            for (std::uint32_t i = 0; i < kLive; ++i) {
                auto user = co_await connect();
                old.push_back(user);
                auto bytes = pattern(100'000, static_cast<std::uint8_t>(i));
                const bool echoed = co_await echoesBack(*user, bytes);
                EXPECT_TRUE(echoed) << "old connection " << i << " before the switch";
            }
            CO_ASSERT(muxes.size() >= 1u);
            EXPECT_EQ(muxes[0]->streamCount(), kLive);
            EXPECT_EQ(muxes[0]->streamIdsLeft(), c.reserve);

            // The successor comes up and takes the new connections.
            const bool renewed = co_await test::waitUntil([&] { return muxes.size() == 2 && dialer.alive; }, 30s);
            CO_ASSERT(renewed);
            EXPECT_EQ(sessions->size(), 2u);  // the server serves both sessions of the one key
            std::vector<std::shared_ptr<tcp::socket>> fresh;
            for (int i = 0; i < kFresh; ++i) {
                auto user = co_await connect();
                fresh.push_back(user);
                auto bytes = pattern(100'000, static_cast<std::uint8_t>(50 + i));
                const bool echoed = co_await echoesBack(*user, bytes);
                EXPECT_TRUE(echoed) << "fresh connection " << i;
            }
            EXPECT_EQ(muxes[1]->streamCount(), static_cast<std::size_t>(kFresh));
            EXPECT_EQ(muxes[0]->streamIdsLeft(), c.reserve);  // nothing more was opened on the old one

            // The old connections go on across the switch, each to its end.
            for (std::uint32_t i = 0; i < kLive; ++i) {
                EXPECT_FALSE(muxes[0]->isClosed()) << "closed with " << kLive - i << " streams live";
                auto bytes = pattern(80'000, static_cast<std::uint8_t>(100 + i));
                const bool echoed = co_await echoesBack(*old[i], bytes);
                EXPECT_TRUE(echoed) << "old connection " << i << " after the switch";
                auto request = pattern(40'000, static_cast<std::uint8_t>(150 + i));
                const bool whole = co_await halfCloseEchoes(*old[i], request);
                EXPECT_TRUE(whole) << "old connection " << i << " half-closed";
            }
            const bool closed = co_await test::waitUntil([&] { return muxes[0]->isClosed(); }, 10s);
            EXPECT_TRUE(closed) << "the old session outlives its last stream";
            const bool counted = co_await test::waitUntil([&] { return retired.load() == retiredBefore + 1; }, 5s);
            EXPECT_TRUE(counted) << "closed as retired";

            // The fresh session works on, and takes the next connection too.
            EXPECT_FALSE(muxes[1]->isClosed());
            EXPECT_TRUE(dialer.alive);
            auto next = co_await connect();
            fresh.push_back(next);
            for (std::size_t i = 0; i < fresh.size(); ++i) {
                auto request = pattern(40'000, static_cast<std::uint8_t>(200 + i));
                const bool whole = co_await halfCloseEchoes(*fresh[i], request);
                EXPECT_TRUE(whole) << "fresh connection " << i << " half-closed";
            }
            EXPECT_EQ(muxes.size(), 2u);
        }, 120s);
        EXPECT_EQ(countLines("renewing remote " + address + ": stream ids running out"), 1);
        EXPECT_EQ(countLines("retired remote " + address), 1);
        EXPECT_EQ(countLines("connected remote " + address), 2);
        EXPECT_EQ(countLines("lost remote"), 0);
    }
    setLogSink({});
}

}  // namespace
}  // namespace qel
