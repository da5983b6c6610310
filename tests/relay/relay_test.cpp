#include "relay/relay.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>

#include "config/settings.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "message/framing.h"
#include "message/zstd_codec.h"
#include "relay/session_runner.h"
#include "support/half_close.h"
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

// A key pair that both relays of a test sign with (each one's peer key), in
// a settings record the relays' settings are made from.
struct RelayKeys {
    PeerKey key{};
    Settings settings;

    // What a relay of this key pair takes, from the settings with `edit` applied.
    RelaySettings relay(const std::function<void(Settings&)>& edit = {}) const {
        auto snapshot = std::make_shared<Settings>(settings);
        if (edit) edit(*snapshot);
        SealParams seal = sealParamsOf(*snapshot);
        return relaySettingsFor(std::move(seal), std::move(snapshot));
    }
};

RelayKeys makeKeys() {
    auto pair = generateEd25519KeyPair();
    RelayKeys keys;
    keys.key = pair->publicKey;
    keys.settings.publicKey.assign(pair->publicKey.begin(), pair->publicKey.end());
    keys.settings.privateKey.assign(pair->privateKey.begin(), pair->privateKey.end());
    return keys;
}

// The relays of a test: the shared codecs ready, and one key pair that both
// relays sign with.
class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(initSharedCompressor());
        ASSERT_FALSE(initSharedDecompressor());
    }
    const RelayKeys keys = makeKeys();
};

TEST_F(Relay, DestinationLookupAppliesTheAllowListOfTheClientOnly) {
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
TEST_F(Relay, SessionWindowsFollowTheTuning) {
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
TEST_F(Relay, TheKcpReceiveWindowFollowsTheBudgetUpToItsCap) {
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

// A client relay and a server relay over a multiplexer on an in-memory pipe; the
// server relay connects to an echo acceptor, the test talks to the client relay's
// TCP connection. Each end cuts what it reads into messages of its own size
// (the default 1500 bytes, or the largest), whatever the other end does.
TEST_F(Relay, CarriesBytesBothWaysAndEndsWhenTheLocalSideHalfCloses) {
    const PeerKey key = keys.key;
    const std::vector<std::pair<int, int>> sizes = {
        {1500, 1500}, {kMaxMessagePayload, kMaxMessagePayload}, {kMaxMessagePayload, 1500}, {1500, kMaxMessagePayload}};
    for (const auto& pair : sizes) {
        const int clientSize = pair.first, serverSize = pair.second;
        SCOPED_TRACE("client " + std::to_string(clientSize) + ", server " + std::to_string(serverSize));
        test::runAsync([this, key, clientSize, serverSize]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            asio::ip::tcp::acceptor echo(executor, {asio::ip::address_v4::loopback(), 0});
            const std::string echoAddress = "127.0.0.1:" + std::to_string(echo.local_endpoint().port());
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
            RelaySettings clientSettings = keys.relay([&](Settings& s) { s.messagePayload = clientSize; });
            asio::co_spawn(executor,
                           qelMirror(std::move(*opened), std::move(relaySide), sessionNonce, seqPair{}, sessionCipher,
                                     std::string("echo"), key, std::move(clientSettings)),
                           [&](std::exception_ptr) { clientDone = true; });
            RelaySettings serverSettings = keys.relay([&](Settings& s) {
                s.messagePayload = serverSize;
                s.dsts["echo"] = echoAddress;
            });
            auto accepted = co_await serverMux->accept();
            EXPECT_TRUE(accepted);
            asio::co_spawn(executor,
                           qelMirror(std::move(*accepted), std::nullopt, sessionNonce, seqPair{}, sessionCipher,
                                     std::nullopt, key, std::move(serverSettings)),
                           [&](std::exception_ptr) { serverDone = true; });

            Bytes sent(200000);
            randomBytes(sent);
            co_await test::expectEchoed(user, sent);

            // Half-closing the local side ends both relays; the local connection closes.
            user.shutdown(asio::ip::tcp::socket::shutdown_send);
            std::array<char, 16> tail;
            auto [eec, en] = co_await asio::async_read(user, asio::buffer(tail), asTuple);
            EXPECT_EQ(eec, asio::error::eof);
            co_await test::waitUntil([&] { return clientDone && serverDone; }, 2s);
            EXPECT_TRUE(clientDone);
            EXPECT_TRUE(serverDone);
            clientMux->close();
            serverMux->close();
        });
    }
}

// A destination that accepts and never reads: once the client's side of the
// stream has closed, the server's relay gives up the write that cannot finish
// instead of holding the stream (and its share of the session budget) for ever.
TEST_F(Relay, ADestinationThatNeverReadsDoesNotHoldTheStreamAfterThePeerCloses) {
    const PeerKey key = keys.key;
    test::runAsync([this, key]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::ip::tcp::acceptor sink(executor, {asio::ip::address_v4::loopback(), 0});
        sink.set_option(asio::socket_base::receive_buffer_size(4096));
        const std::string sinkAddress = "127.0.0.1:" + std::to_string(sink.local_endpoint().port());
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
                                 std::string("sink"), key, keys.relay(), RelayOptions{nullptr, 200ms}),
                       [&](std::exception_ptr) { clientDone = true; });
        auto accepted = co_await serverMux->accept();
        CO_ASSERT(accepted);
        bool serverDone = false;
        asio::co_spawn(executor,
                       qelMirror(std::move(*accepted), std::nullopt, sessionNonce, seqPair{}, sessionCipher,
                                 std::nullopt, key, keys.relay([&](Settings& s) { s.dsts["sink"] = sinkAddress; }),
                                 RelayOptions{nullptr, 200ms}),
                       [&](std::exception_ptr) { serverDone = true; });

        // Write until nothing more goes: the destination, the relays and the
        // window are full. A stall has no event of its own (the kernel's TCP
        // buffers and the worker pool move bytes outside the io_context), so
        // it is seen as three 300 ms rounds without progress, within a bound.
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
        co_await test::waitUntil([&] { return clientDone && serverDone; }, 5s);
        EXPECT_TRUE(clientDone);
        EXPECT_TRUE(serverDone);
        clientMux->close();
        serverMux->close();
    }, 20s);
}

Bytes bytesOf(std::string_view text) {
    const ByteSpan b = asBytes(text);
    return Bytes(b.begin(), b.end());
}

// A recognisable byte pattern.
Bytes patternOf(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
    return b;
}

// A client relay and a server relay over a multiplexer on an in-memory pipe,
// the server's destination "dst" on `port`; `user` is the local program's end
// of the client relay's TCP connection. Without `serverRelay` (or
// `clientRelay`) the test plays that side itself on `serverStream`
// (`clientStream`, with `relaySide` as the local connection it would take).
struct RelayRig {
    std::unique_ptr<MuxSession> clientMux, serverMux;
    std::optional<asio::ip::tcp::socket> user, relaySide;
    std::shared_ptr<MuxStream> clientStream, serverStream;
    CipherPtr sessionCipher;
    MessageNonce sessionNonce{};
    SealParams seal;  // the relays' own, for a side the test plays
    bool clientDone = false, serverDone = false;

    bool bothDone() const { return clientDone && serverDone; }
    ~RelayRig() {
        if (clientMux) clientMux->close();
        if (serverMux) serverMux->close();
    }
};

struct RigSides {
    bool clientRelay = true;
    bool serverRelay = true;
};

asio::awaitable<std::shared_ptr<RelayRig>> startRelays(RelayKeys keys, std::uint16_t port, RelayOptions options = {},
                                                       RigSides sides = {}) {
    auto executor = co_await asio::this_coro::executor;
    const PeerKey key = keys.key;
    const std::string dstAddress = "127.0.0.1:" + std::to_string(port);
    auto rig = std::make_shared<RelayRig>();
    rig->seal = sealParamsOf(keys.settings);
    auto [a, b] = makeMemoryPipe();
    std::shared_ptr<ByteStream> pa(std::move(a)), pb(std::move(b));
    rig->clientMux = std::move(*MuxSession::create(executor, MuxRole::client, pa));
    rig->serverMux = std::move(*MuxSession::create(executor, MuxRole::server, pb));
    Bytes secret(32);
    randomBytes(secret);
    rig->sessionCipher = newCipher(secret);
    randomBytes(rig->sessionNonce);

    asio::ip::tcp::acceptor local(executor, {asio::ip::address_v4::loopback(), 0});
    rig->user.emplace(executor);
    co_await rig->user->async_connect(local.local_endpoint(), asio::use_awaitable);
    auto [aec, relaySide] = co_await local.async_accept(asTuple);
    EXPECT_FALSE(aec);
    auto opened = co_await rig->clientMux->open();
    EXPECT_TRUE(opened);
    if (!opened) co_return rig;
    if (sides.clientRelay) {
        asio::co_spawn(executor,
                       qelMirror(std::move(*opened), std::move(relaySide), rig->sessionNonce, seqPair{},
                                 rig->sessionCipher, std::string("dst"), key, keys.relay(), options),
                       [rig](std::exception_ptr) { rig->clientDone = true; });
    } else {
        rig->clientStream = std::move(*opened);
        rig->relaySide.emplace(std::move(relaySide));
        rig->clientDone = true;
    }
    auto accepted = co_await rig->serverMux->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return rig;
    if (sides.serverRelay) {
        asio::co_spawn(executor,
                       qelMirror(std::move(*accepted), std::nullopt, rig->sessionNonce, seqPair{}, rig->sessionCipher,
                                 std::nullopt, key, keys.relay([&](Settings& s) { s.dsts["dst"] = dstAddress; }),
                                 options),
                       [rig](std::exception_ptr) { rig->serverDone = true; });
    } else {
        rig->serverStream = std::move(*accepted);
        rig->serverDone = true;
    }
    co_return rig;
}

std::shared_ptr<asio::ip::tcp::acceptor> destinationAcceptor(asio::any_io_executor executor) {
    return std::make_shared<asio::ip::tcp::acceptor>(
        executor, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0});
}

// The local program sends its request and shuts down its sending (an
// HTTP/1.0 client, `nc -N`): the reply on its way still arrives whole, then
// its end, and both relays end once both directions have.
TEST_F(Relay, AHalfClosedLocalSideGetsTheWholeReply) {
    const Bytes request = patternOf(300000, 3);
    const Bytes httpRequest = bytesOf("GET / HTTP/1.0\r\nHost: dst\r\n\r\n");
    const Bytes body = patternOf(200000, 5);
    const Bytes late = bytesOf("answered late");
    struct Case {
        const char* name;
        test::Destination destination;
        Bytes request;
        Bytes reply;
        int repeat;
    };
    const std::vector<Case> cases = {
        {"echo", test::echoToTheEnd(), request, request, 20},
        {"small echo", test::echoToTheEnd(), bytesOf("ping\n"), bytesOf("ping\n"), 20},
        {"http/1.0", test::http10Server(body), httpRequest, test::http10Response(body), 3},
        {"answers after 300 ms", test::answersLate(300ms, late), bytesOf("question"), late, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::runAsync([&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            for (int i = 0; i < c.repeat; ++i) {
                SCOPED_TRACE("connection " + std::to_string(i));
                auto acceptor = destinationAcceptor(executor);
                asio::co_spawn(executor, test::serveOne(acceptor, c.destination), asio::detached);
                auto rig = co_await startRelays(keys, acceptor->local_endpoint().port());
                auto reply = co_await test::requestThenHalfClose(*rig->user, c.request);
                CO_ASSERT(reply);
                EXPECT_EQ(reply->size(), c.reply.size());
                EXPECT_TRUE(*reply == c.reply);
                const bool ended = co_await test::waitUntil([&] { return rig->bothDone(); }, 10s);
                EXPECT_TRUE(ended);
            }
        }, 120s);
    }
}

// The destination sends and ends its sending first: the local program gets
// that end, goes on sending, and everything it sends reaches the destination.
TEST_F(Relay, ADestinationThatEndsItsSendingFirstStillGetsWhatFollows) {
    const PeerKey key = keys.key;
    test::runAsync([this, key]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        const Bytes banner = patternOf(50000, 7);
        const Bytes first = patternOf(40000, 9), second = patternOf(120000, 11);
        auto acceptor = destinationAcceptor(executor);
        std::optional<Bytes> received;  // by the destination, up to its end of file
        asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
            auto [ec, s] = co_await acceptor->async_accept(asTuple);
            if (ec) co_return;
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(banner), asTuple);
            if (wec) co_return;
            s.shutdown(asio::ip::tcp::socket::shutdown_send);
            Bytes got;
            auto into = asio::dynamic_buffer(got);
            auto [rec, n] = co_await asio::async_read(s, into, asTuple);
            if (rec == asio::error::eof) received = std::move(got);
        }, asio::detached);
        auto rig = co_await startRelays(keys, acceptor->local_endpoint().port());
        asio::ip::tcp::socket& user = *rig->user;

        auto [w1, n1] = co_await asio::async_write(user, asio::buffer(first), asTuple);
        EXPECT_FALSE(w1);
        Bytes got;
        auto into = asio::dynamic_buffer(got);
        auto [rec, n] = co_await asio::async_read(user, into, asTuple);
        EXPECT_EQ(rec, asio::error::eof);
        EXPECT_TRUE(got == banner);
        EXPECT_FALSE(rig->clientDone);  // the other direction is still open
        auto [w2, n2] = co_await asio::async_write(user, asio::buffer(second), asTuple);
        EXPECT_FALSE(w2);
        user.shutdown(asio::ip::tcp::socket::shutdown_send);

        const bool arrived = co_await test::waitUntil([&] { return received.has_value(); }, 10s);
        CO_ASSERT(arrived);
        Bytes expected = first;
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(received->size(), expected.size());
        EXPECT_TRUE(*received == expected);
        const bool ended = co_await test::waitUntil([&] { return rig->bothDone(); }, 10s);
        EXPECT_TRUE(ended);
        std::array<char, 1> more;
        auto [eec, en] = co_await user.async_read_some(asio::buffer(more), asTuple);
        EXPECT_TRUE(eec) << "the local connection is still open";
    }, 60s);
}

// Half-closed, the relays still end on the session's loss at once, and on
// their own when nothing moves for the half-closed limit: the destination
// here takes the request's end and never answers or closes.
TEST_F(Relay, AHalfClosedRelayEndsOnSessionLossAndWhenSilentTooLong) {
    struct Case {
        const char* name;
        bool loseSession;
    };
    for (const Case c : {Case{"session lost", true}, Case{"silent past the limit", false}}) {
        SCOPED_TRACE(c.name);
        test::runAsync([&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            auto acceptor = destinationAcceptor(executor);
            std::optional<asio::ip::tcp::socket> held;
            bool requestEnded = false;
            asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
                auto [ec, s] = co_await acceptor->async_accept(asTuple);
                if (ec) co_return;
                Bytes got;
                auto into = asio::dynamic_buffer(got);
                auto [rec, n] = co_await asio::async_read(s, into, asTuple);
                requestEnded = rec == asio::error::eof;
                held.emplace(std::move(s));  // never answers, never closes
            }, asio::detached);
            // Without the session's loss only the half-closed limit ends it.
            RelayOptions options;
            options.halfClosedTimeout = c.loseSession ? 3600s : 300ms;
            auto rig = co_await startRelays(keys, acceptor->local_endpoint().port(), options);
            asio::ip::tcp::socket& user = *rig->user;
            const std::string request = "request";
            auto [wec, w] = co_await asio::async_write(user, asio::buffer(request), asTuple);
            EXPECT_FALSE(wec);
            user.shutdown(asio::ip::tcp::socket::shutdown_send);
            const bool passedOn = co_await test::waitUntil([&] { return requestEnded; }, 10s);
            CO_ASSERT(passedOn);
            EXPECT_FALSE(rig->clientDone || rig->serverDone);
            if (c.loseSession) rig->clientMux->close();

            std::array<char, 16> tail;
            auto [rec, n] = co_await user.async_read_some(asio::buffer(tail), asTuple);
            EXPECT_TRUE(rec) << "the local connection is still open";
            const bool clientEnded = co_await test::waitUntil([&] { return rig->clientDone; }, 10s);
            EXPECT_TRUE(clientEnded);
            if (!c.loseSession) {
                const bool serverEnded = co_await test::waitUntil([&] { return rig->serverDone; }, 10s);
                EXPECT_TRUE(serverEnded);
            }
        }, 60s);
    }
}

// The stream handshake as the test plays a peer's side of it.
asio::awaitable<std::optional<AgreedKey>> peerHandshake(RelayRig& rig, MuxStream& stream, qelPacket& record,
                                                        Bytes& buffer, seqPair& pair, const PeerKey& key) {
    co_return co_await agreeKeyAndNonce(stream, rig.seal, record, buffer, rig.sessionNonce, pair,
                                        rig.sessionCipher.get(), ByteSpan(key));
}

// A peer whose relay ends at the first end of either direction, closing its
// stream fully (it sends no more and drops what follows): this side's relays
// still end, on either side of the tunnel, passing on what they can.
TEST_F(Relay, APeerThatClosesFullyOnTheFirstEndStillEndsBothRelays) {
    const PeerKey key = keys.key;
    // The server's side played by the test: echoes each message and closes the
    // stream fully when the client's StreamClose ends its reading.
    test::runAsync([this, key]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto unused = destinationAcceptor(executor);
        auto rig = co_await startRelays(keys, unused->local_endpoint().port(), {}, RigSides{true, false});
        CO_ASSERT(rig->serverStream);
        asio::co_spawn(executor, [rig, key]() -> asio::awaitable<void> {
            MuxStream& stream = *rig->serverStream;
            qelPacket record;
            Bytes buffer(kReadBufferSize);
            seqPair pair;
            auto agreed = co_await peerHandshake(*rig, stream, record, buffer, pair, key);
            if (!agreed) co_return;
            const ByteSpan nonce(agreed->nonce);
            auto name = co_await qelReadInto(stream, record, buffer, nonce, pair, agreed->cipher.get(), ByteSpan(key));
            if (!name) co_return;
            for (;;) {
                auto message = co_await qelReadInto(stream, record, buffer, nonce, pair, agreed->cipher.get(),
                                                    ByteSpan(key));
                if (!message) break;
                const bool sent =
                    co_await qelWrite(stream, rig->seal, ByteSpan(*message), nonce, pair, agreed->cipher.get());
                if (!sent) break;
            }
            stream.close();
        }, asio::detached);
        auto reply = co_await test::requestThenHalfClose(*rig->user, bytesOf("hello"));
        CO_ASSERT(reply);  // whatever came back before the close, then the end
        const bool ended = co_await test::waitUntil([&] { return rig->clientDone; }, 10s);
        EXPECT_TRUE(ended);
    }, 60s);

    // The client's side played by the test: sends a request and closes the
    // stream fully at once. The server's relay passes the end on to an HTTP/1.0
    // destination, whose answer the peer drops, and ends when it closes.
    test::runAsync([this, key]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto acceptor = destinationAcceptor(executor);
        asio::co_spawn(executor, test::serveOne(acceptor, test::http10Server(patternOf(100000, 13))),
                       asio::detached);
        auto rig = co_await startRelays(keys, acceptor->local_endpoint().port(), {}, RigSides{false, true});
        CO_ASSERT(rig->clientStream);
        MuxStream& stream = *rig->clientStream;
        qelPacket record;
        Bytes buffer(kReadBufferSize);
        seqPair pair;
        auto agreed = co_await peerHandshake(*rig, stream, record, buffer, pair, key);
        CO_ASSERT(agreed);
        const ByteSpan nonce(agreed->nonce);
        const std::string dst = "dst";
        bool sent = co_await qelWrite(stream, rig->seal, asBytes(dst), nonce, pair, agreed->cipher.get());
        EXPECT_TRUE(sent);
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        sent = co_await qelWrite(stream, rig->seal, asBytes(request), nonce, pair, agreed->cipher.get());
        EXPECT_TRUE(sent);
        stream.close();
        const bool ended = co_await test::waitUntil([&] { return rig->serverDone; }, 10s);
        EXPECT_TRUE(ended);
    }, 60s);
}

TEST_F(Relay, PeerStallingInTheStreamHandshakeIsCutAfterTheDeadline) {
    const PeerKey key = keys.key;
    test::runAsync([this, key]() -> asio::awaitable<void> {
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
        RelaySettings relaySettings = keys.relay();
        co_await qelMirror(std::move(stream), std::nullopt, MessageNonce{}, seqPair{}, cipher, std::nullopt, key,
                           std::move(relaySettings));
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
