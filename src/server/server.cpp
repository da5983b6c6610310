#include "server/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>

#include "config/parse_addr.h"
#include "config/settings.h"
#include "message/session_handshake.h"
#include "mux/mux_session.h"
#include "relay/relay.h"
#include "transport/datagram_cipher.h"
#include "transport/kcp_listener.h"
#include "transport/kcp_settings.h"
#include "util/log.h"
#include "util/worker_pool.h"

namespace qel {
namespace {

// A listener whose socket failed reports it on every accept; pause between
// such failures rather than spin.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

asio::awaitable<void> listenerTask(std::shared_ptr<KcpListener> listener) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [session, ec] = co_await listener->accept();
        if (ec) {
            asio::steady_timer pause(executor, kAcceptRetryPause);
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        auto settings = currentSettings();
        listener->setSocketBuffers({settings->udpReceiveBuffer, settings->udpSendBuffer});
        std::shared_ptr<KcpSession> accepted = std::move(session);
        accepted->setMtu(settings->MTU);
        setKcpSettings(*accepted, settings->tuned(*lookupProfile("normal")));
        asio::co_spawn(executor, acceptClient(std::move(accepted)), asio::detached);
    }
}

asio::awaitable<void> runServer(std::string laddr) {
    logLine("starting server");
    auto parsed = parseAddr(laddr, true);
    if (parsed.ports.empty()) fatal("illegal laddr: " + laddr);
    logLine("server will be listening on " + laddr);
    auto executor = co_await asio::this_coro::executor;
    for (auto port : parsed.ports) {
        std::string address = parsed.host + ":" + std::to_string(port);
        auto settings = currentSettings();
        auto cipher = DatagramCipher::create(settings->tKey);
        auto [listener, ec] =
            co_await KcpListener::listen(address, cipher, settings->dataShards, settings->parityShards,
                                         {settings->udpReceiveBuffer, settings->udpSendBuffer});
        if (ec) fatal("failed to bind " + address + ": " + ec.message());
        std::shared_ptr<KcpListener> shared = std::move(listener);
        asio::co_spawn(executor, listenerTask(std::move(shared)), asio::detached);
    }
}

}  // namespace

asio::awaitable<void> acceptClient(std::shared_ptr<KcpSession> session) {
    seqPair pair;
    auto auth = co_await authServer(*session, pair);
    if (!auth) {
        session->close();
        co_return;
    }
    session->markAuthenticated();
    MuxConfig muxConfig;
    {
        auto settings = currentSettings();
        if (settings->profile != "normal") setKcpSettings(*session, settings->tuned(settings->serverProfile));
        muxConfig = muxConfigFor(*settings);
    }
    auto executor = co_await asio::this_coro::executor;
    auto created = MuxSession::create(executor, MuxRole::server, session, muxConfig);
    if (!created) {
        session->close();
        co_return;
    }
    std::shared_ptr<MuxSession> mux = std::move(*created);
    while (!mux->isClosed()) {
        auto stream = co_await mux->accept();
        if (!stream) break;
        asio::co_spawn(executor,
                       qelMirror(std::move(*stream), std::nullopt, auth->sessionNonce, seqPair{}, auth->sessionCipher,
                                 std::nullopt, auth->peerKey),
                       asio::detached);
    }
    mux->close();
    session->close();
}

void startServer(const std::string& laddr) {
    asio::io_context io;
    asio::co_spawn(io, runServer(laddr), asio::detached);
    runEventLoop(io);
}

}  // namespace qel
