// What the session puts on the wire and how its receive loop treats what the
// peer sends: exact bytes, malformed frames, frames to ignore, the accept queue.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "mux_harness.h"
#include "support/run_async.h"

namespace qel::test {
namespace {

TEST(MuxWire, ClientOpensStreamsThreeThenFiveWithExactHeaders) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::client);
        StreamPtr first = co_await openOne(*h.session);
        CO_ASSERT(first);
        EXPECT_EQ(first->id(), 3u);
        const Bytes bytes = co_await readExactly(*h.peerEnd, 8);
        EXPECT_EQ(toHex(bytes), "0200000003000000");
        StreamPtr second = co_await openOne(*h.session);
        CO_ASSERT(second);
        EXPECT_EQ(second->id(), 5u);
        const Bytes bytes2 = co_await readExactly(*h.peerEnd, 8);
        EXPECT_EQ(toHex(bytes2), "0200000005000000");
        EXPECT_EQ(h.framesWritten(), 2u);
    });
}

TEST(MuxWire, FirstReadSendsTheExactWindowUpdate) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::server);
        h.send(rawOpen(3));
        h.send(rawData(3, pattern(40000)));
        StreamPtr s = co_await acceptOne(*h.session);
        CO_ASSERT(s);
        Bytes buf(65536);
        auto [n, ec] = co_await s->read(buf);
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 40000u);
        const Bytes update = co_await readExactly(*h.peerEnd, 16);
        EXPECT_EQ(toHex(update), "02040800030000004" "09c000000000100");
    });
}

// A malformed frame ends reading for good: accept and waiting reads report a
// protocol error, nothing is sent, and the bytes after the bad header stay unread.
TEST(MuxWire, MalformedFramesAreProtocolErrorsAndNothingMoreIsRead) {
    struct Case {
        const char* name;
        Bytes frame;
    };
    const std::uint8_t one[] = {0xaa};
    const Case cases[] = {
        {"version 1", rawFrame(0, 3, {}, 1)},
        {"version 3", rawFrame(0, 3, {}, 3)},
        {"command 5", rawFrame(5, 3)},
        {"open with length 1", rawFrame(0, 3, one)},
        {"close with length 1", rawFrame(1, 1, one)},
        {"noop with length 1", rawFrame(3, 0, one)},
        {"window update of 7", rawFrame(4, 1, pattern(7))},
        {"window update of 9", rawFrame(4, 1, pattern(9))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runAsync([&c]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            Harness h = makeHarness(ex, MuxRole::server);
            h.send(rawOpen(1));
            StreamPtr s = co_await acceptOne(*h.session);
            CO_ASSERT(s);
            std::error_code readError;
            bool readDone = false;
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                std::uint8_t b[4];
                auto r = co_await s->read(b);
                readError = r.second;
                readDone = true;
            }, asio::detached);
            co_await settle();

            Bytes rest(c.frame.begin() + 8, c.frame.end());
            const Bytes next = rawOpen(5);
            rest.insert(rest.end(), next.begin(), next.end());
            h.send(c.frame);
            h.send(next);
            auto accepted = co_await h.session->accept();
            CO_ASSERT(!accepted);
            EXPECT_EQ(accepted.error(), Errc::protocol);
            const bool ended = co_await waitUntil([&] { return readDone; });
            EXPECT_TRUE(ended);
            EXPECT_EQ(readError, Errc::protocol);
            EXPECT_EQ(h.framesWritten(), 0u);
            // The session has stopped reading: what followed the bad header is
            // still in the pipe, untouched.
            h.sessionEnd->setDeadline(Clock::now() + 1s);
            const Bytes left = co_await readExactly(*h.sessionEnd, rest.size());
            EXPECT_EQ(toHex(left), toHex(rest));
        });
    }
}

TEST(MuxWire, FramesToIgnoreAreSkippedAndNothingIsSentBack) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::server);
        const Bytes big = pattern(65535, 9);
        h.send(rawOpen(3));
        h.send(rawData(3, {}));                // carries nothing; the next byte is a header
        h.send(rawData(3, asBytes("ab")));
        h.send(rawData(99, pattern(500)));     // unknown ids: read and dropped
        h.send(rawUpdate(99, 1, 2));
        h.send(rawClose(99));
        h.send(rawOpen(3));                    // already open: ignored
        h.send(rawData(3, big));               // the largest frame a peer may send
        h.send(rawOpen(5));

        StreamPtr s3 = co_await acceptOne(*h.session);
        StreamPtr s5 = co_await acceptOne(*h.session);
        CO_ASSERT(s3 && s5);
        EXPECT_EQ(s3->id(), 3u);
        EXPECT_EQ(s5->id(), 5u);

        const Bytes ab = co_await readExactly(*s3, 2);
        EXPECT_EQ(asString(ab), "ab");
        const Bytes rest = co_await readExactly(*s3, big.size());
        EXPECT_TRUE(rest == big);

        // Only the window updates of stream 3 went out.
        WireFrame f1 = co_await h.next();
        WireFrame f2 = co_await h.next();
        EXPECT_EQ(f1.command, 4);
        EXPECT_EQ(toHex(f1.payload), "0200000000000100");
        EXPECT_EQ(f2.command, 4);
        EXPECT_EQ(loadLe32(f2.payload.data()), 65537u);
        EXPECT_EQ(h.framesWritten(), 2u);
    });
}

// With 1024 streams waiting to be accepted, the next StreamOpen stops all
// reading (other streams' data included) until accept takes one.
TEST(MuxWire, AFullAcceptQueuePausesReadingUntilAcceptTakesAStream) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::server);
        h.send(rawOpen(1));
        StreamPtr s1 = co_await acceptOne(*h.session);
        CO_ASSERT(s1);
        for (std::uint32_t i = 0; i < 1025; ++i) h.send(rawOpen(3 + 2 * i));
        h.send(rawData(1, asBytes("x")));

        std::uint8_t b[4];
        s1->setDeadline(Clock::now() + 100ms);
        auto [n, ec] = co_await s1->read(b);
        EXPECT_EQ(ec, Errc::timeout);

        StreamPtr first = co_await acceptOne(*h.session);
        CO_ASSERT(first);
        EXPECT_EQ(first->id(), 3u);
        s1->setDeadline(Clock::now() + 5s);
        auto [n2, ec2] = co_await s1->read(b);
        EXPECT_FALSE(ec2);
        EXPECT_EQ(n2, 1u);

        // Every stream is handed out once, in order.
        for (std::uint32_t i = 1; i < 1025; ++i) {
            StreamPtr s = co_await acceptOne(*h.session);
            CO_ASSERT(s);
            EXPECT_EQ(s->id(), 3 + 2 * i);
        }
    });
}

}  // namespace
}  // namespace qel::test
