// The server's table of authenticated sessions: a reload that removes client
// keys closes exactly the sessions of those keys.
#include "server/server.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <memory>
#include <vector>

#include "support/run_async.h"
#include "util/memory_pipe.h"

namespace qel {
namespace {

PeerKey key(std::uint8_t value) {
    PeerKey k;
    k.fill(value);
    return k;
}

Bytes bytesOf(const PeerKey& k) { return Bytes(k.begin(), k.end()); }

// A server-role session over one end of a memory pipe; the other end is kept in `peers`.
std::shared_ptr<MuxSession> serverSession(asio::any_io_executor executor,
                                          std::vector<std::shared_ptr<ByteStream>>& peers) {
    auto [near, far] = makeMemoryPipe();
    peers.push_back(std::move(far));
    auto created = MuxSession::create(executor, MuxRole::server, std::shared_ptr<ByteStream>(std::move(near)));
    EXPECT_TRUE(created.has_value());
    return created ? std::shared_ptr<MuxSession>(std::move(*created)) : nullptr;
}

TEST(ServerSessions, ClosesTheSessionsOfKeysNoLongerListedAndNoOthers) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        std::vector<std::shared_ptr<ByteStream>> peers;
        auto a1 = serverSession(executor, peers), a2 = serverSession(executor, peers);
        auto b = serverSession(executor, peers), c = serverSession(executor, peers);
        ServerSessions sessions;
        sessions.add(key(0xa), a1);
        sessions.add(key(0xb), b);
        sessions.add(key(0xa), a2);
        auto cHandle = sessions.add(key(0xc), c);
        EXPECT_EQ(sessions.size(), 4u);

        Settings settings;
        settings.clients = {bytesOf(key(0xa)), bytesOf(key(0xb)), bytesOf(key(0xc))};
        EXPECT_EQ(sessions.closeRevoked(settings), 0u);
        EXPECT_FALSE(a1->isClosed() || a2->isClosed() || b->isClosed() || c->isClosed());

        // Key a goes; c leaves the table before the reload and is not touched.
        sessions.remove(cHandle);
        settings.clients = {bytesOf(key(0xb))};
        EXPECT_EQ(sessions.closeRevoked(settings), 2u);
        EXPECT_TRUE(a1->isClosed());
        EXPECT_TRUE(a2->isClosed());
        EXPECT_FALSE(b->isClosed());
        EXPECT_FALSE(c->isClosed());
        // Sessions already closed are not counted again.
        EXPECT_EQ(sessions.closeRevoked(settings), 0u);

        // An empty list revokes everyone.
        settings.clients.clear();
        EXPECT_EQ(sessions.closeRevoked(settings), 1u);
        EXPECT_TRUE(b->isClosed());
        c->close();
    });
}

TEST(ServerSessions, ClientListedComparesWholeKeys) {
    Settings settings;
    EXPECT_FALSE(clientListed(settings, key(1)));
    settings.clients = {Bytes(31, 1), bytesOf(key(2))};
    EXPECT_FALSE(clientListed(settings, key(1)));
    EXPECT_TRUE(clientListed(settings, key(2)));
}

}  // namespace
}  // namespace qel
