/*
 * Every listener is bound before the first Dialer starts, so an address that can't be bound is met
 * before a server is dialed. After that the Dialers and one accept task per listener run as
 * detached coroutines on the io_context of startClient, and runClient itself ends. The accept
 * tasks share one cursor and the Dialers' `alive` flags without a lock, which holds because
 * everything runs on the I/O thread.
 */
#include "client/client.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "config/parse_addr.h"
#include "config/settings.h"
#include "net/resolver.h"
#include "util/log.h"
#include "util/process_signals.h"
#include "util/worker_pool.h"

namespace qel {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Accepting fails persistently when the process is out of descriptors; a short
// pause keeps the task from spinning while the condition lasts.
constexpr std::chrono::milliseconds kAcceptErrorPause{10};

asio::awaitable<std::shared_ptr<asio::ip::tcp::acceptor>> bindListener(std::string address, std::string dnsServer) {
    auto executor = co_await asio::this_coro::executor;
    auto [endpoints, ec] = co_await resolveTcp(address, std::move(dnsServer));
    if (ec) fatal("failed to bind " + address + ": " + ec.message());
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(executor);
    // Only the first resolved endpoint is bound, even if the name has several. The steps below
    // stop at the first error, so `ec` still holds it for the message; reuse_address has to be set
    // before bind to have an effect on it.
    const auto& endpoint = endpoints.front();
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fatal("failed to bind " + address + ": " + ec.message());
    co_return acceptor;
}

asio::awaitable<void> runClient(std::vector<std::string> raddr, std::map<std::string, std::string> dsts, int count) {
    // The count is per raddr entry: 3 entries with a count of 2 give 6 Dialers. A negative one
    // would become a huge `total` in startClientRR.
    if (count < 1) count = 1;
    logLine("starting client (using " + std::to_string(count) + " remote dialer(s))");
    ListenerTable listeners;
    const std::string dnsServer = currentSettings()->dnsServer;
    for (const auto& [name, address] : dsts) {
        if (name.empty() || name.size() > kMaxDestinationName) fatal("illegal destination: " + name);
        auto listener = co_await bindListener(address, dnsServer);
        logLine("local tcp listening on " + address + " (destination `" + name + "`)");
        listeners[name] = std::move(listener);
    }
    co_await startClientRR(std::move(raddr), std::move(listeners), count);
}

}  // namespace

Dialer& dialerCursor::next() {
    // The counter is 1-based: with 3 Dialers the calls give indexes 0, 1, 2, then 4 > 3 resets it
    // to 1 and index 0 comes again. The list must not be empty.
    std::uint32_t n = ++counter_;
    if (n > dialers_.size()) {
        counter_ = 1;
        n = 1;
    }
    return *dialers_[n - 1];
}

asio::awaitable<void> startClientRR(std::vector<std::string> raddr, ListenerTable listeners, int count) {
    auto executor = co_await asio::this_coro::executor;
    std::size_t total = raddr.size() * static_cast<std::size_t>(count);
    std::vector<std::shared_ptr<Dialer>> dialers;
    for (const auto& entry : raddr) {
        auto parsed = parseAddr(entry, false);
        if (parsed.host.empty() || parsed.ports.empty()) fatal("illegal raddr: " + entry);
        for (int i = 0; i < count; ++i) {
            auto dialer = std::make_shared<Dialer>(entry, parsed.host, parsed.ports, currentSettings()->tKey);
            dialers.push_back(dialer);
            asio::co_spawn(executor, [dialer]() -> asio::awaitable<void> { co_await dialer->Dial(); },
                           asio::detached);
        }
    }
    auto cursor = std::make_shared<dialerCursor>(std::move(dialers));
    // The map dies when this function returns; each task keeps its own reference to its listener.
    for (auto& [name, listener] : listeners)
        asio::co_spawn(executor, acceptTask(listener, name, total, cursor), asio::detached);
}

asio::awaitable<void> acceptTask(std::shared_ptr<asio::ip::tcp::acceptor> listener, std::string name,
                                 std::size_t total, std::shared_ptr<dialerCursor> cursor) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, conn] = co_await listener->async_accept(asTuple);
        if (ec) {
            asio::steady_timer pause(executor, kAcceptErrorPause);
            co_await pause.async_wait(asTuple);
            continue;
        }
        Dst handover{std::move(conn), name};
        bool handed = false;
        // Nothing suspends while dead Dialers are skipped, so `total` steps visit each Dialer once
        // although other tasks move the same cursor.
        for (std::size_t tries = 0; tries < total && !handed; ++tries) {
            Dialer& d = cursor->next();
            if (!d.alive) continue;
            // The task waits here until the Dialer takes the connection, and later clients wait in
            // the listen backlog. Taken doesn't mean relayed: a Dialer going down takes its queued
            // offers just to close them.
            co_await d.C.send(handover);
            handed = true;
        }
        if (!handed) {
            std::error_code ignored;
            handover.conn.close(ignored);
        }
    }
}

void startClient(const std::vector<std::string>& raddr, const std::map<std::string, std::string>& dsts, int count) {
    asio::io_context io;
    handleSignals(io);
    asio::co_spawn(io, runClient(raddr, dsts, count), asio::detached);
    runEventLoop(io);
}

}  // namespace qel
