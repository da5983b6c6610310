// One UDP port of the server in-process, with real client sessions: a listener
// whose socket fails for good is bound anew, and the port serves again.
#include "server/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <string>

#include "config/settings.h"
#include "crypto/random.h"
#include "message/session_handshake.h"
#include "message/zstd_codec.h"
#include "relay/relay.h"
#include "support/run_async.h"
#include "support/tcp_echo.h"
#include "support/tunnel_ends.h"
#include "transport/kcp_listener.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

class ServerPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(initSharedCompressor());
        ASSERT_FALSE(initSharedDecompressor());
    }
};

// The descriptor of this process's UDP socket bound to port `port`; -1 when none.
int udpSocketOnPort(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int type = 0;
        socklen_t typeLen = sizeof type;
        sockaddr_in local{};
        socklen_t localLen = sizeof local;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_DGRAM &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == port)
            return fd;
    }
    return -1;
}

// A client session to 127.0.0.1:`port` with the client's `settings` that passed
// the session handshake, with its multiplexer; none when the handshake failed.
struct ClientSession {
    std::shared_ptr<MuxSession> mux;
    SessionAuth auth;
};
asio::awaitable<std::optional<ClientSession>> clientSession(std::uint16_t port,
                                                            std::shared_ptr<const Settings> settings) {
    auto executor = co_await asio::this_coro::executor;
    std::string address = "127.0.0.1:" + std::to_string(port);
    auto cipher = DatagramCipher::create(settings->tKey);
    auto [session, ec] = co_await KcpSession::open(address, cipher, settings->dataShards, settings->parityShards);
    if (ec) co_return std::nullopt;
    std::shared_ptr<KcpSession> shared = std::move(session);
    const HandshakeKeys keys = clientHandshakeKeys(*settings);
    seqPair pair;
    auto auth = co_await authClient(*shared, pair, keys);
    if (!auth) {
        shared->close();
        co_return std::nullopt;
    }
    auto mux = MuxSession::create(executor, MuxRole::client, shared, muxConfigFor(*settings));
    if (!mux) co_return std::nullopt;
    co_return ClientSession{std::move(*mux), *auth};
}

TEST_F(ServerPortTest, AListenerWhoseSocketFailsIsBoundAnewAndServesNewSessions) {
    Settings base;
    base.tKey = Bytes(32, 7);
    test::TunnelEnds ends = test::tunnelEnds(base);

    test::runAsync([&ends]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        tcp::acceptor echo(executor, {asio::ip::address_v4::loopback(), 0});
        const std::string echoAddress = "127.0.0.1:" + std::to_string(echo.local_endpoint().port());
        ends.server.edit([&](Settings& s) { s.dsts["echo"] = echoAddress; });
        asio::co_spawn(executor, test::echoOneConnection(echo), asio::detached);
        const auto settings = ends.server.get();
        const auto client = ends.client.get();

        std::string address = "127.0.0.1:0";
        auto cipher = DatagramCipher::create(settings->tKey);
        auto [listener, lec] =
            co_await KcpListener::listen(address, cipher, settings->dataShards, settings->parityShards);
        CO_ASSERT(!lec);
        const std::uint16_t port = listener->localEndpoint().port();
        auto sessions = std::make_shared<ServerSessions>();
        asio::co_spawn(executor, servePort(std::move(listener), sessions, ends.server.source()), asio::detached);

        auto first = co_await clientSession(port, client);
        CO_ASSERT(first);
        const bool listed = co_await test::waitUntil([&] { return sessions->size() == 1; });
        CO_ASSERT(listed);

        // The listener's descriptor comes to name /dev/null, so its next receive
        // fails with ENOTSOCK. A duplicate keeps the socket itself, so that a
        // datagram to the port still wakes the listener, and keeps the port
        // taken until the failure has been seen.
        const int fd = udpSocketOnPort(port);
        CO_ASSERT(fd >= 0);
        const int kept = ::dup(fd);
        const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        CO_ASSERT(kept >= 0 && devNull >= 0);
        CO_ASSERT(::dup2(devNull, fd) == fd);
        ::close(devNull);
        udp::socket poke(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        poke.send_to(asio::buffer("x", 1), udp::endpoint(asio::ip::address_v4::loopback(), port));
        // The failed listener's sessions are closed.
        const bool closed = co_await test::waitUntil([&] { return sessions->size() == 0; });
        first->mux->close();
        ::close(kept);
        CO_ASSERT(closed);

        // A new client session to the same port passes the handshake and relays a stream.
        auto second = co_await clientSession(port, client);
        CO_ASSERT(second);
        auto stream = co_await second->mux->open();
        CO_ASSERT(stream);
        tcp::acceptor local(executor, {asio::ip::address_v4::loopback(), 0});
        tcp::socket user(executor);
        co_await user.async_connect(local.local_endpoint(), asio::use_awaitable);
        auto [aec, relaySide] = co_await local.async_accept(asTuple);
        CO_ASSERT(!aec);
        asio::co_spawn(executor,
                       qelMirror(std::move(*stream), std::move(relaySide), second->auth.sessionNonce, seqPair{},
                                 second->auth.sessionCipher, std::string("echo"), second->auth.peerKey,
                                 relaySettingsFor(sealParamsOf(*client), client)),
                       asio::detached);
        Bytes sent(100000);
        randomBytes(sent);
        co_await test::expectEchoed(user, sent);
        EXPECT_EQ(sessions->size(), 1u);
        second->mux->close();
    }, 60s);
}

}  // namespace
}  // namespace qel
