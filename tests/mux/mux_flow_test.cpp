// Flow control: the peer's window limits writes, reads announce what they
// consumed, and the session budget pauses reading as a whole.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "mux_harness.h"
#include "support/run_async.h"

namespace qel::test {
namespace {

TEST(MuxFlow, A200000ByteWriteLeavesInFramesOfTheLimitWithoutWaiting) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::client);
        StreamPtr s = co_await openOne(*h.session);
        CO_ASSERT(s);
        const Bytes data = pattern(200000);
        auto [n, ec] = co_await s->writeCounted(data);  // no WindowUpdate ever comes
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, data.size());

        WireFrame open = co_await h.next();
        EXPECT_EQ(open.command, 0);
        Bytes received;
        const std::array<std::size_t, 4> sizes{65500, 65500, 65500, 3500};
        for (std::size_t expected : sizes) {
            WireFrame f = co_await h.next();
            EXPECT_EQ(f.command, 2);
            EXPECT_EQ(f.id, 3u);
            EXPECT_EQ(f.payload.size(), expected);
            received.insert(received.end(), f.payload.begin(), f.payload.end());
        }
        EXPECT_TRUE(received == data);
        EXPECT_EQ(h.framesWritten(), 5u);
    });
}

TEST(MuxFlow, TheWriterStopsAtThePeersWindowAndResumesOnWindowUpdate) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::client);
        StreamPtr s = co_await openOne(*h.session);
        CO_ASSERT(s);
        WireFrame open = co_await h.next();
        EXPECT_EQ(open.command, 0);

        const Bytes data = pattern(300000);
        bool done = false;
        std::pair<std::size_t, std::error_code> result;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            result = co_await s->writeCounted(data);
            done = true;
        }, asio::detached);

        Bytes received;
        auto take = [&](std::size_t expected) -> asio::awaitable<void> {
            WireFrame f = co_await h.next();
            EXPECT_EQ(f.command, 2);
            EXPECT_EQ(f.payload.size(), expected);
            received.insert(received.end(), f.payload.begin(), f.payload.end());
        };
        // The starting window: 262144 bytes.
        const std::array<std::size_t, 5> sizes{65500, 65500, 65500, 65500, 144};
        for (std::size_t size : sizes) co_await take(size);
        co_await settle();
        EXPECT_FALSE(done);
        EXPECT_EQ(h.framesWritten(), 6u);

        // consumed 200000 of 262144 sent, window 65536: 3392 more bytes.
        h.send(rawUpdate(3, 200000, 65536));
        co_await take(3392);
        co_await settle();
        EXPECT_FALSE(done);
        EXPECT_EQ(h.framesWritten(), 7u);

        h.send(rawUpdate(3, 265536, 65536));
        co_await take(300000 - 265536);
        const bool finished = co_await waitUntil([&] { return done; });
        CO_ASSERT(finished);
        EXPECT_FALSE(result.second);
        EXPECT_EQ(result.first, data.size());
        EXPECT_TRUE(received == data);
    });
}

TEST(MuxFlow, ReadsAnnounceTheFirstBytesAndThenEveryHalfWindow) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::server);
        h.send(rawOpen(3));
        h.send(rawData(3, pattern(41000)));
        StreamPtr s = co_await acceptOne(*h.session);
        CO_ASSERT(s);
        const std::array<std::size_t, 3> sizes{1000, 20000, 20000};
        for (std::size_t size : sizes) {
            Bytes buf(size);
            auto [n, ec] = co_await s->read(buf);
            EXPECT_FALSE(ec);
            EXPECT_EQ(n, size);
        }
        WireFrame u1 = co_await h.next();
        WireFrame u2 = co_await h.next();
        EXPECT_EQ(u1.command, 4);
        EXPECT_EQ(u1.id, 3u);
        EXPECT_EQ(toHex(u1.payload), toHex(rawUpdate(3, 1000, 65536)).substr(16));
        EXPECT_EQ(u2.command, 4);
        EXPECT_EQ(toHex(u2.payload), toHex(rawUpdate(3, 41000, 65536)).substr(16));
        EXPECT_EQ(h.framesWritten(), 2u);
    });
}

// A received payload handed out whole counts as read, as reads of all of it
// would: it is reported to the peer when due, and it leaves the session
// budget, so reading resumes for every stream.
TEST(MuxFlow, APayloadHandedOutWholeCountsAsReadAndLeavesTheBudget) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::server);
        h.send(rawOpen(3));
        h.send(rawOpen(5));
        const Bytes first = pattern(41000), chunk = pattern(65500, 9);
        h.send(rawData(3, first));
        // After `first`, 64 x (65500 + 64) cross 4194304 by more than `first`
        // costs: reading pauses until `first` and one more have been taken.
        for (int i = 0; i < 64; ++i) h.send(rawData(3, chunk));
        h.send(rawData(5, asBytes("late")));
        StreamPtr s3 = co_await acceptOne(*h.session);
        StreamPtr s5 = co_await acceptOne(*h.session);
        CO_ASSERT(s3 && s5);

        Bytes part(1000);
        auto [n, ec] = co_await s3->read(part);
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, part.size());
        auto [rest, restEc] = co_await s3->readHeld();  // the rest of the first payload
        EXPECT_FALSE(restEc);
        CO_ASSERT(rest.owner != nullptr);
        EXPECT_TRUE(std::equal(rest.bytes.begin(), rest.bytes.end(), first.begin() + 1000, first.end()));
        EXPECT_EQ(rest.bytes.size(), first.size() - 1000);
        WireFrame u1 = co_await h.next();
        WireFrame u2 = co_await h.next();
        EXPECT_EQ(toHex(u1.payload), toHex(rawUpdate(3, 1000, 65536)).substr(16));
        EXPECT_EQ(toHex(u2.payload), toHex(rawUpdate(3, 41000, 65536)).substr(16));

        s5->setDeadline(Clock::now() + 100ms);
        std::uint8_t small[8];
        auto [paused, pausedEc] = co_await s5->read(small);
        EXPECT_EQ(pausedEc, Errc::timeout) << "reading still pauses";
        auto [next, nextEc] = co_await s3->readHeld();  // the budget is above 0 again
        EXPECT_FALSE(nextEc);
        EXPECT_TRUE(std::equal(next.bytes.begin(), next.bytes.end(), chunk.begin(), chunk.end()));
        s5->setDeadline(Clock::now() + 5s);
        auto [n5, ec5] = co_await s5->read(small);
        EXPECT_FALSE(ec5);
        EXPECT_EQ(asString({small, n5}), "late");
    });
}

// The point where the peer's next report falls due: none before its first
// report; then the bytes up to the next half window past its last report,
// wherever the window it reports leaves it.
TEST(MuxFlow, APreferredWriteEndsWhereThePeersNextReportFallsDue) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::client);
        StreamPtr s = co_await openOne(*h.session);
        CO_ASSERT(s);
        EXPECT_EQ(s->preferredWriteLimit(), 0u);
        const Bytes data = pattern(40000);
        const std::error_code written = co_await s->write(data);
        EXPECT_FALSE(written);
        EXPECT_EQ(s->preferredWriteLimit(), 0u);

        struct Step {
            std::uint32_t consumed, window;
            std::size_t limit;
        };
        const std::vector<Step> steps = {
            {2, 65536, 32768 - (40000 - 2) % 32768},  // 25538
            {32770, 65536, 32768 - (40000 - 32770)},  // 25538 again: same grid
            {39000, 65536, 32768 - 1000},             // a report off the grid moves it
            {39000, 10000, 5000 - 1000},              // a smaller window, a finer grid
            {40000, 65536, 32768},                    // all consumed: a whole half window
        };
        for (const Step& step : steps) {
            h.send(rawUpdate(3, step.consumed, step.window));
            const std::size_t expected = step.limit;
            const bool seen = co_await waitUntil([&] { return s->preferredWriteLimit() == expected; });
            EXPECT_TRUE(seen) << "consumed " << step.consumed << ": " << s->preferredWriteLimit();
        }
    });
}

// A peer that ignores the window is buffered until the session's unread bytes,
// with each chunk's bookkeeping, reach the budget (the crossing frame taken in
// full); then reading pauses for every stream until the application reads.
TEST(MuxFlow, APeerIgnoringTheWindowIsBufferedUpToTheBudgetThenReadingPauses) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::server);
        h.send(rawOpen(3));
        h.send(rawOpen(5));
        const Bytes chunk = pattern(65500);
        const Bytes frame = rawData(3, chunk);
        // 63 x (65500 + 64) stay below 4194304, the 64th crosses.
        for (int i = 0; i < 64; ++i) h.send(frame);
        h.send(rawData(5, asBytes("late")));
        StreamPtr s3 = co_await acceptOne(*h.session);
        StreamPtr s5 = co_await acceptOne(*h.session);
        CO_ASSERT(s3 && s5);

        std::uint8_t small[8];
        s5->setDeadline(Clock::now() + 100ms);
        auto [n, ec] = co_await s5->read(small);
        EXPECT_EQ(ec, Errc::timeout);

        Bytes buf(65500);
        auto [n3, ec3] = co_await s3->read(buf);  // the budget is above 0 again
        EXPECT_EQ(n3, 65500u);
        s5->setDeadline(Clock::now() + 5s);
        auto [n5, ec5] = co_await s5->read(small);
        EXPECT_FALSE(ec5);
        EXPECT_EQ(asString({small, n5}), "late");

        for (int i = 1; i < 64; ++i) {
            const Bytes got = co_await readExactly(*s3, chunk.size());
            CO_ASSERT(got == chunk);
        }
    });
}

// Tiny frames share chunks: a peer sending one byte per frame costs the
// budget about its bytes, not a chunk per byte, and every byte arrives in order.
TEST(MuxFlow, OneByteFramesCostTheBudgetAboutTheirBytes) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::server);
        h.send(rawOpen(3));
        h.send(rawOpen(5));
        // 200000 one-byte frames: a chunk each would cost 200000 x 65 > 4194304.
        const Bytes data = pattern(200000);
        Bytes frames;
        for (std::uint8_t b : data) {
            const Bytes f = rawData(3, ByteSpan(&b, 1));
            frames.insert(frames.end(), f.begin(), f.end());
        }
        h.send(frames);
        h.send(rawData(5, asBytes("late")));
        StreamPtr s3 = co_await acceptOne(*h.session);
        StreamPtr s5 = co_await acceptOne(*h.session);
        CO_ASSERT(s3 && s5);
        s5->setDeadline(Clock::now() + 5s);
        const Bytes late = co_await readExactly(*s5, 4);  // reading never paused
        EXPECT_EQ(asString(late), "late");
        const Bytes got = co_await readExactly(*s3, data.size());
        EXPECT_TRUE(got == data);
    });
}

// Once the owner has asked for it, a peer that sends past the window reported
// to it loses the stream (a StreamClose goes out and its data is dropped);
// up to the window nothing changes, whatever the frame sizes.
TEST(MuxFlow, APeerSendingPastTheReportedWindowLosesTheStream) {
    struct Case {
        const char* name;
        std::size_t after;  // bytes the peer sends after the first report of consumed = 10
        bool closed;
    };
    const Case cases[] = {
        {"the whole window", 65536, false},
        {"one byte past it", 65537, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runAsync([c]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            Harness h = makeHarness(ex, MuxRole::server);
            h.send(rawOpen(3));
            h.send(rawData(3, pattern(10)));
            StreamPtr s = co_await acceptOne(*h.session);
            CO_ASSERT(s);
            const Bytes first = co_await readExactly(*s, 10);
            CO_ASSERT(first.size() == 10);
            WireFrame report = co_await h.next();
            EXPECT_EQ(report.command, 4);
            s->limitToReportedWindow();
            const Bytes more = pattern(c.after, 3);
            for (std::size_t at = 0; at < more.size(); at += 1000)
                h.send(rawData(3, ByteSpan(more).subspan(at, std::min<std::size_t>(1000, more.size() - at))));
            h.send(rawOpen(5));  // accepted once everything before it has been read
            StreamPtr marker = co_await acceptOne(*h.session);
            CO_ASSERT(marker);
            if (c.closed) {
                WireFrame close = co_await h.next();
                EXPECT_EQ(close.command, 1);
                EXPECT_EQ(close.id, 3u);
                Bytes buf(10);
                auto [n, ec] = co_await s->read(buf);
                EXPECT_EQ(ec, Errc::closed);
            } else {
                const Bytes got = co_await readExactly(*s, more.size());
                EXPECT_TRUE(got == more);
            }
        });
    }
}

TEST(MuxFlow, AWindowUpdateAheadOfTheBytesSentFailsTheNextWrite) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::client);
        StreamPtr s = co_await openOne(*h.session);
        CO_ASSERT(s);
        const std::error_code first = co_await s->write(asBytes("12345"));
        EXPECT_FALSE(first);
        h.send(rawUpdate(3, 10, 65536));
        h.send(rawOpen(2));  // accepted once the update before it has been read
        StreamPtr marker = co_await acceptOne(*h.session);
        CO_ASSERT(marker);
        auto [n, ec] = co_await s->writeCounted(asBytes("abc"));
        EXPECT_EQ(ec, Errc::consumedMoreThanSent);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(h.framesWritten(), 2u);
    });
}

}  // namespace
}  // namespace qel::test
