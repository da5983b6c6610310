#include "relay/relay.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>

#include "config/settings.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "message/zstd_codec.h"
#include "relay/session_runner.h"
#include "support/run_async.h"
#include "support/tcp_echo.h"
#include "transport/kcp_session.h"
#include "transport/memory_link.h"
#include "util/errors.h"
#include "util/memory_pipe.h"

using namespace std::chrono_literals;

namespace qel {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

PeerKey installKeys() {
    auto pair = generateEd25519KeyPair();
    auto s = std::make_shared<Settings>(*currentSettings());
    s->publicKey.assign(pair->publicKey.begin(), pair->publicKey.end());
    s->privateKey.assign(pair->privateKey.begin(), pair->privateKey.end());
    publishSettings(s);
    return pair->publicKey;
}

TEST(Relay, DestinationLookupAppliesTheAllowListOfTheClientOnly) {
    PeerKey alice{}, bob{};
    alice[0] = 1;
    bob[0] = 2;
    Settings s;
    s.dsts = {{"web", "127.0.0.1:80"}, {"db", "127.0.0.1:5432"}};
    EXPECT_EQ(destinationFor(s, "web", alice), "127.0.0.1:80");
    EXPECT_FALSE(destinationFor(s, "nosuch", alice));
    s.allowList.emplace();
    (*s.allowList)[Bytes(alice.begin(), alice.end())] = {"db"};
    EXPECT_FALSE(destinationFor(s, "web", alice));             // listed names only
    EXPECT_EQ(destinationFor(s, "db", alice), "127.0.0.1:5432");
    EXPECT_EQ(destinationFor(s, "web", bob), "127.0.0.1:80");  // no entry: every name

    // Why a name is refused, for the server's log line.
    EXPECT_EQ(checkDestination(s, "nosuch", alice).error(), DestinationRefusal::notInDsts);
    EXPECT_EQ(checkDestination(s, "nosuch", bob).error(), DestinationRefusal::notInDsts);
    EXPECT_EQ(checkDestination(s, "web", alice).error(), DestinationRefusal::notAllowed);
    EXPECT_EQ(checkDestination(s, "db", alice).value(), "127.0.0.1:5432");
}

// The multiplexer settings of a session, from the configuration: fixed tuning
// announces the configured window (with a budget of at least four of them);
// adaptive tuning starts at 64 KiB (less when the configuration names less)
// and grows up to options.streamWindow when it is given, else to 16 MiB, and
// lets the KCP receive window follow up to options.kcpReceiveWindow or 16384.
TEST(Relay, SessionWindowsFollowTheTuning) {
    struct Case {
        const char* name;
        Tuning tuning;
        std::optional<std::int64_t> streamWindow;
        int kcpReceiveWindow;
        std::int64_t start, cap, budget;
        int receiveCap;
    };
    const Case cases[] = {
        {"fixed", Tuning::fixed, {}, 0, 65536, 0, 4194304, 0},
        {"fixed, 4 MiB windows", Tuning::fixed, 4194304, 2048, 4194304, 0, 16777216, 0},
        {"adaptive", Tuning::adaptive, {}, 0, 65536, 16777216, 4194304, 16384},
        {"adaptive, capped", Tuning::adaptive, 4194304, 2048, 65536, 4194304, 4194304, 2048},
        {"adaptive, capped below the start", Tuning::adaptive, 16384, 0, 16384, 16384, 4194304, 16384},
        {"adaptive, capped at the start", Tuning::adaptive, 65536, 0, 65536, 65536, 4194304, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.tuning = c.tuning;
        if (c.streamWindow) {
            s.streamWindow = *c.streamWindow;
            s.streamWindowGiven = true;
        }
        s.kcpReceiveWindow = c.kcpReceiveWindow;
        const MuxConfig config = muxConfigFor(s);
        EXPECT_EQ(config.streamWindow, c.start);
        EXPECT_EQ(config.streamWindowCap, c.cap);
        EXPECT_EQ(config.sessionBudget, c.budget);
        EXPECT_FALSE(validateMuxConfig(config));
        EXPECT_EQ(kcpReceiveWindowCapFor(s), c.receiveCap);
    }
}

// The KCP receive window follows the budget's growth, in segments, up to the
// cap, and never falls.
TEST(Relay, TheKcpReceiveWindowFollowsTheBudgetUpToItsCap) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto network = std::make_shared<MemoryNetwork>();
        const std::string address = "127.0.0.1:7400";
        const Bytes key(32, 7);
        DatagramCipherPtr cipher = DatagramCipher::create(key);
        auto [opened, ec] = co_await KcpSession::open(address, cipher, 0, 0, {}, network);
        CO_ASSERT(!ec);
        std::shared_ptr<KcpSession> session = std::move(opened);
        session->setWindows(0, 512);
        MuxConfig config;
        followBudgetWithReceiveWindow(config, session, 2048);
        CO_ASSERT(config.budgetChanged);
        const auto mss = static_cast<std::int64_t>(session->mss());
        const std::int64_t base = config.sessionBudget;
        const struct {
            std::int64_t budget;
            std::uint32_t rcvwnd;
        } steps[] = {
            {base, 512},                    // no growth yet
            {base + 1, 513},                // a segment started counts whole
            {base + 100 * mss, 612},
            {base + 10 * mss, 612},         // a smaller budget leaves it
            {base + 100000 * mss, 2048},    // the cap
        };
        for (const auto& step : steps) {
            config.budgetChanged(step.budget);
            EXPECT_EQ(session->stats().rcvWnd, step.rcvwnd) << step.budget - base;
        }
        session->close();
    });
}

void setMessagePayload(int size) {
    auto s = std::make_shared<Settings>(*currentSettings());
    s->messagePayload = size;
    publishSettings(s);
}

// A client relay and a server relay over a multiplexer on an in-memory pipe; the
// server relay connects to an echo acceptor, the test talks to the client relay's
// TCP connection. Each end cuts what it reads into messages of its own size
// (the default 1500 bytes, or the largest), whatever the other end does.
TEST(Relay, CarriesBytesBothWaysAndEndsWhenTheLocalSideHalfCloses) {
    ASSERT_FALSE(initSharedCompressor());
    ASSERT_FALSE(initSharedDecompressor());
    PeerKey key = installKeys();
    const std::vector<std::pair<int, int>> sizes = {
        {1500, 1500}, {kMaxMessagePayload, kMaxMessagePayload}, {kMaxMessagePayload, 1500}, {1500, kMaxMessagePayload}};
    for (const auto& pair : sizes) {
        const int clientSize = pair.first, serverSize = pair.second;
        SCOPED_TRACE("client " + std::to_string(clientSize) + ", server " + std::to_string(serverSize));
        test::runAsync([key, clientSize, serverSize]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            asio::ip::tcp::acceptor echo(executor, {asio::ip::address_v4::loopback(), 0});
            auto settings = std::make_shared<Settings>(*currentSettings());
            settings->dsts["echo"] = "127.0.0.1:" + std::to_string(echo.local_endpoint().port());
            publishSettings(settings);
            asio::co_spawn(executor, test::echoOneConnection(echo), asio::detached);

            auto [a, b] = makeMemoryPipe();
            std::shared_ptr<ByteStream> pa(std::move(a)), pb(std::move(b));
            auto clientMux = std::move(*MuxSession::create(executor, MuxRole::client, pa));
            auto serverMux = std::move(*MuxSession::create(executor, MuxRole::server, pb));
            Bytes secret(32);
            randomBytes(secret);
            auto sessionCipher = newCipher(secret);
            MessageNonce sessionNonce{};
            randomBytes(sessionNonce);

            // The local side: a connected pair, one end for the relay, one for the test.
            asio::ip::tcp::acceptor local(executor, {asio::ip::address_v4::loopback(), 0});
            asio::ip::tcp::socket user(executor);
            co_await user.async_connect(local.local_endpoint(), asio::use_awaitable);
            auto [aec, relaySide] = co_await local.async_accept(asTuple);
            EXPECT_FALSE(aec);

            auto opened = co_await clientMux->open();
            EXPECT_TRUE(opened);
            bool clientDone = false, serverDone = false;
            setMessagePayload(clientSize);
            asio::co_spawn(executor,
                           qelMirror(std::move(*opened), std::move(relaySide), sessionNonce, seqPair{}, sessionCipher,
                                     std::string("echo"), key),
                           [&](std::exception_ptr) { clientDone = true; });
            co_await asio::post(executor, asio::use_awaitable);  // the relay has taken its size
            setMessagePayload(serverSize);
            auto accepted = co_await serverMux->accept();
            EXPECT_TRUE(accepted);
            asio::co_spawn(executor,
                           qelMirror(std::move(*accepted), std::nullopt, sessionNonce, seqPair{}, sessionCipher,
                                     std::nullopt, key),
                           [&](std::exception_ptr) { serverDone = true; });

            Bytes sent(200000);
            randomBytes(sent);
            co_await test::expectEchoed(user, sent);

            // Half-closing the local side ends both relays; the local connection closes.
            user.shutdown(asio::ip::tcp::socket::shutdown_send);
            std::array<char, 16> tail;
            auto [eec, en] = co_await asio::async_read(user, asio::buffer(tail), asTuple);
            EXPECT_EQ(eec, asio::error::eof);
            for (int i = 0; i < 200 && !(clientDone && serverDone); ++i) {
                asio::steady_timer t(executor, 10ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            EXPECT_TRUE(clientDone);
            EXPECT_TRUE(serverDone);
            clientMux->close();
            serverMux->close();
        });
    }
    setMessagePayload(kDefaultMessagePayload);
}

// A destination that accepts and never reads: once the client's side of the
// stream has closed, the server's relay gives up the write that cannot finish
// instead of holding the stream (and its share of the session budget) for ever.
TEST(Relay, ADestinationThatNeverReadsDoesNotHoldTheStreamAfterThePeerCloses) {
    ASSERT_FALSE(initSharedCompressor());
    ASSERT_FALSE(initSharedDecompressor());
    PeerKey key = installKeys();
    test::runAsync([key]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::ip::tcp::acceptor sink(executor, {asio::ip::address_v4::loopback(), 0});
        sink.set_option(asio::socket_base::receive_buffer_size(4096));
        auto settings = std::make_shared<Settings>(*currentSettings());
        settings->dsts["sink"] = "127.0.0.1:" + std::to_string(sink.local_endpoint().port());
        publishSettings(settings);
        std::optional<asio::ip::tcp::socket> held;  // accepted and never read
        asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
            auto [ec, s] = co_await sink.async_accept(asTuple);
            if (!ec) held.emplace(std::move(s));
        }, asio::detached);

        auto [a, b] = makeMemoryPipe();
        std::shared_ptr<ByteStream> pa(std::move(a)), pb(std::move(b));
        auto clientMux = std::move(*MuxSession::create(executor, MuxRole::client, pa));
        auto serverMux = std::move(*MuxSession::create(executor, MuxRole::server, pb));
        Bytes secret(32);
        randomBytes(secret);
        auto sessionCipher = newCipher(secret);
        MessageNonce sessionNonce{};
        randomBytes(sessionNonce);
        asio::ip::tcp::acceptor local(executor, {asio::ip::address_v4::loopback(), 0});
        auto user = std::make_shared<asio::ip::tcp::socket>(executor);
        co_await user->async_connect(local.local_endpoint(), asio::use_awaitable);
        auto [aec, relaySide] = co_await local.async_accept(asTuple);
        EXPECT_FALSE(aec);

        auto opened = co_await clientMux->open();
        CO_ASSERT(opened);
        std::shared_ptr<MuxStream> clientStream = *opened;
        bool clientDone = false;
        asio::co_spawn(executor,
                       qelMirror(std::move(*opened), std::move(relaySide), sessionNonce, seqPair{}, sessionCipher,
                                 std::string("sink"), key, RelayOptions{nullptr, 200ms}),
                       [&](std::exception_ptr) { clientDone = true; });
        auto accepted = co_await serverMux->accept();
        CO_ASSERT(accepted);
        bool serverDone = false;
        asio::co_spawn(executor,
                       qelMirror(std::move(*accepted), std::nullopt, sessionNonce, seqPair{}, sessionCipher,
                                 std::nullopt, key, RelayOptions{nullptr, 200ms}),
                       [&](std::exception_ptr) { serverDone = true; });

        // Write until nothing more goes: the destination, the relays and the
        // window are full.
        std::size_t written = 0;
        asio::co_spawn(executor, [user, &written]() -> asio::awaitable<void> {
            const Bytes block(65536, 0x5a);
            for (;;) {
                auto [ec, n] = co_await asio::async_write(*user, asio::buffer(block), asTuple);
                if (ec) co_return;
                written += n;
            }
        }, asio::detached);
        std::size_t before = 0;
        for (int i = 0, still = 0; i < 200 && still < 3; ++i) {
            co_await test::sleepFor(300ms);
            still = written > 0 && written == before ? still + 1 : 0;
            before = written;
        }
        EXPECT_TRUE(held.has_value());
        EXPECT_GT(written, 0u);
        EXPECT_EQ(written, before) << "the writes never stalled";
        EXPECT_FALSE(serverDone);

        clientStream->close();  // as the client's relay does when it ends
        for (int i = 0; i < 500 && !(clientDone && serverDone); ++i) co_await test::sleepFor(10ms);
        EXPECT_TRUE(clientDone);
        EXPECT_TRUE(serverDone);
        clientMux->close();
        serverMux->close();
    }, 20s);
}

TEST(Relay, PeerStallingInTheStreamHandshakeIsCutAfterTheDeadline) {
    ASSERT_FALSE(initSharedCompressor());
    ASSERT_FALSE(initSharedDecompressor());
    PeerKey key = installKeys();
    test::runAsync([key]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto [a, b] = makeMemoryPipe();
        std::shared_ptr<ByteStream> pa(std::move(a)), pb(std::move(b));
        auto clientMux = std::move(*MuxSession::create(executor, MuxRole::client, pa));
        auto serverMux = std::move(*MuxSession::create(executor, MuxRole::server, pb));
        Bytes secret(32);
        randomBytes(secret);
        auto opened = co_await clientMux->open();  // the client never runs its relay
        EXPECT_TRUE(opened);
        auto accepted = co_await serverMux->accept();
        EXPECT_TRUE(accepted);
        auto cipher = newCipher(secret);
        auto stream = std::move(*accepted);
        auto start = Clock::now();
        co_await qelMirror(std::move(stream), std::nullopt, MessageNonce{}, seqPair{}, cipher, std::nullopt, key);
        auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, kStreamHandshakeTimeout - 100ms);
        // The stalled peer sees its stream end once it has read what was sent.
        std::vector<std::uint8_t> sink(65536);
        std::error_code ec;
        while (!ec) {
            auto [n, rec] = co_await (*opened)->read(sink);
            ec = rec;
        }
        EXPECT_EQ(ec, Errc::endOfStream);
        clientMux->close();
        serverMux->close();
    }, 20s);
}

}  // namespace
}  // namespace qel
