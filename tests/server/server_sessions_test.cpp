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

// Admits streams of `session` for `k` until a cap refuses one; keeps what it admitted.
std::size_t admitUntilRefused(ServerSessions& sessions, const std::shared_ptr<StreamCounts>& session, const PeerKey& k,
                              std::vector<StreamAdmission>& kept, bool endHandshakes) {
    std::size_t admitted = 0;
    for (;;) {
        auto a = sessions.admitStream(session, k);
        if (!a) return admitted;
        if (endHandshakes) a->handshake.reset();
        kept.push_back(std::move(*a));
        ++admitted;
    }
}

// The caps on streams and on stream handshakes in flight, per session and per
// client key; what ends frees its place, and other keys are not affected.
TEST(ServerSessions, StreamsAndHandshakesAreCappedPerSessionAndPerClient) {
    ServerSessions sessions;
    std::vector<StreamAdmission> kept;
    auto s1 = std::make_shared<StreamCounts>(), s2 = std::make_shared<StreamCounts>(),
         s3 = std::make_shared<StreamCounts>();

    // Handshakes in flight: per session, then per client over its sessions.
    EXPECT_EQ(admitUntilRefused(sessions, s1, key(1), kept, false), kMaxStreamHandshakesPerSession);
    EXPECT_EQ(admitUntilRefused(sessions, s2, key(1), kept, false),
              kMaxStreamHandshakesPerClient - kMaxStreamHandshakesPerSession);
    EXPECT_EQ(admitUntilRefused(sessions, s3, key(2), kept, false), kMaxStreamHandshakesPerSession);
    kept.front().handshake.reset();  // one handshake of key 1 on s1 ends: one more may start
    EXPECT_EQ(admitUntilRefused(sessions, s2, key(1), kept, false), 0u);  // s2 is at its own cap
    EXPECT_EQ(admitUntilRefused(sessions, s1, key(1), kept, false), 1u);
    kept.clear();
    EXPECT_EQ(s1->open + s1->handshaking + s2->open + s2->handshaking, 0u);

    // Open streams (their handshakes over): per session, then per client.
    EXPECT_EQ(admitUntilRefused(sessions, s1, key(1), kept, true), kMaxStreamsPerSession);
    EXPECT_EQ(admitUntilRefused(sessions, s2, key(1), kept, true), kMaxStreamsPerClient - kMaxStreamsPerSession);
    EXPECT_FALSE(sessions.admitStream(std::make_shared<StreamCounts>(), key(1)));
    EXPECT_TRUE(sessions.admitStream(std::make_shared<StreamCounts>(), key(3)));
    kept.pop_back();
    EXPECT_TRUE(sessions.admitStream(s2, key(1)));
}

}  // namespace
}  // namespace qel
