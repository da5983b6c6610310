// The writer's send order and its queue bounds. The session writes through a
// gate that the test closes, so that frames pile up behind one being written.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <vector>

#include "mux_harness.h"
#include "support/run_async.h"

namespace qel::test {
namespace {

struct Sent {
    std::uint8_t command;
    std::uint32_t id;
    bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << "{cmd " << int(s.command) << ", id " << s.id << "}";
}

// Opens `count` streams and consumes their StreamOpen frames.
asio::awaitable<std::vector<StreamPtr>> openStreams(Harness& h, std::size_t count) {
    std::vector<StreamPtr> streams;
    for (std::size_t i = 0; i < count; ++i) {
        StreamPtr s = co_await openOne(*h.session);
        if (!s) co_return streams;
        streams.push_back(std::move(s));
    }
    for (std::size_t i = 0; i < count; ++i) co_await h.next();
    co_return streams;
}

// Round-robin across streams in the order they joined the rotation; within a
// stream, a StreamClose stays behind the data submitted before it.
TEST(MuxOrder, BusyStreamsTakeTurnsAndACloseNeverOvertakesEarlierData) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::client, quietConfig(), true);
        std::vector<StreamPtr> s = co_await openStreams(h, 3);
        CO_ASSERT(s.size() == 3);
        const StreamPtr a = s[0], b = s[1], c = s[2];  // ids 3, 5, 7
        const Bytes payload = pattern(10);
        int writesOk = 0;
        auto writeOn = [&](StreamPtr stream) {
            asio::co_spawn(ex, [&, stream]() -> asio::awaitable<void> {
                const std::error_code ec = co_await stream->write(payload);
                if (!ec) ++writesOk;
            }, asio::detached);
        };

        h.gate->hold();
        writeOn(c);
        const bool held = co_await waitUntil([&] { return h.gate->blocked(); });
        CO_ASSERT(held);  // c's data is being written and waits at the gate
        writeOn(a);
        co_await settle();
        EXPECT_FALSE(a->close());
        writeOn(b);
        co_await settle();
        EXPECT_FALSE(b->close());
        EXPECT_FALSE(c->close());
        h.gate->release();

        std::vector<Sent> order;
        for (int i = 0; i < 6; ++i) {
            WireFrame f = co_await h.next();
            order.push_back({f.command, f.id});
        }
        const std::vector<Sent> expected{{2, 7}, {2, 3}, {2, 5}, {1, 7}, {1, 3}, {1, 5}};
        EXPECT_EQ(order, expected);
        const bool allWritten = co_await waitUntil([&] { return writesOk == 3; });
        EXPECT_TRUE(allWritten);
    });
}

TEST(MuxOrder, AWindowUpdateOvertakesQueuedDataOfItsStream) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::client, quietConfig(), true);
        std::vector<StreamPtr> s = co_await openStreams(h, 2);
        CO_ASSERT(s.size() == 2);
        const StreamPtr a = s[0], b = s[1];  // ids 3, 5
        const Bytes payload = pattern(10);

        h.gate->hold();
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { co_await b->write(payload); }, asio::detached);
        const bool held = co_await waitUntil([&] { return h.gate->blocked(); });
        CO_ASSERT(held);
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { co_await a->write(payload); }, asio::detached);
        co_await settle();
        h.send(rawData(3, asBytes("hi")));
        std::size_t got = 0;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            std::uint8_t buf[8];
            auto r = co_await a->read(buf);  // the first read: a WindowUpdate is due
            got = r.first;
        }, asio::detached);
        co_await settle();
        EXPECT_EQ(got, 2u) << "the read does not wait for its WindowUpdate to be written";
        h.gate->release();

        WireFrame f1 = co_await h.next();
        WireFrame f2 = co_await h.next();
        WireFrame f3 = co_await h.next();
        EXPECT_EQ((Sent{f1.command, f1.id}), (Sent{2, 5}));
        EXPECT_EQ((Sent{f2.command, f2.id}), (Sent{4, 3}));
        EXPECT_EQ((Sent{f3.command, f3.id}), (Sent{2, 3}));
        const bool read = co_await waitUntil([&] { return got == 2; });
        EXPECT_TRUE(read);
    });
}

// Behind the frame being written, 1024 frames wait in the rotation and 1024
// more wait to enter it. Further submitters wait for room, first come first
// served, until their deadline passes (a deadline moved while waiting counts)
// or their stream is closed. A submitter that gave up on a queued frame leaves
// it queued.
TEST(MuxOrder, TheQueueHoldsTwiceTheBoundAndSubmittersWaitForRoom) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::client, quietConfig(), true);
        constexpr std::size_t kQueued = 1024 + 1024;
        // [0] being written, [1..2048] queued; then waiting for room: [2049]
        // until its deadline is moved, [2050] until there is room, [2051] until
        // its stream is closed.
        const std::size_t timesOut = kQueued + 1, getsIn = kQueued + 2, closes = kQueued + 3;
        std::vector<StreamPtr> s = co_await openStreams(h, kQueued + 4);
        CO_ASSERT(s.size() == kQueued + 4);
        std::vector<std::error_code> results(s.size());
        std::vector<bool> finished(s.size(), false);
        Bytes payload(1);
        auto writeOn = [&](std::size_t i) {
            asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                results[i] = co_await s[i]->write(payload);
                finished[i] = true;
            }, asio::detached);
        };

        h.gate->hold();
        writeOn(0);
        const bool held = co_await waitUntil([&] { return h.gate->blocked(); });
        CO_ASSERT(held);
        for (std::size_t i = 1; i <= closes; ++i) writeOn(i);
        co_await settle();
        EXPECT_FALSE(finished[kQueued] || finished[timesOut] || finished[getsIn] || finished[closes]);
        s[kQueued]->setDeadline(Clock::now() - 1s);  // the last one that fits: its frame stays queued
        s[timesOut]->setDeadline(Clock::now() - 1s);
        EXPECT_FALSE(s[closes]->close());
        const bool ended = co_await waitUntil([&] { return finished[kQueued] && finished[timesOut] && finished[closes]; });
        CO_ASSERT(ended);
        EXPECT_EQ(results[kQueued], Errc::timeout);
        EXPECT_EQ(results[timesOut], Errc::timeout);
        EXPECT_EQ(results[closes], Errc::closed);
        EXPECT_FALSE(finished[getsIn]);
        h.gate->release();

        std::vector<Sent> sent;
        for (std::size_t i = 0; i < kQueued + 3; ++i) {
            WireFrame f = co_await h.next();
            sent.push_back({f.command, f.id});
        }
        std::vector<Sent> expected;
        for (std::size_t i = 0; i <= kQueued; ++i) expected.push_back({2, s[i]->id()});
        expected.push_back({2, s[getsIn]->id()});
        expected.push_back({1, s[closes]->id()});  // its StreamClose, but not its data
        EXPECT_EQ(sent, expected);
        const bool lastDone = co_await waitUntil([&] { return finished[getsIn]; });
        EXPECT_TRUE(lastDone);
        EXPECT_FALSE(results[getsIn]);
        co_await settle();
        EXPECT_EQ(h.framesWritten(), s.size() + kQueued + 3);
    });
}

// A write in several parts leaves as the frames a write of the parts joined
// would (a frame may span parts); a frame whose submitter gave up while it
// was queued still goes out intact after the parts are gone.
TEST(MuxOrder, AGatheredWriteLeavesAsItsBytesJoinedEvenWhenItsSubmitterGaveUp) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        MuxConfig config = quietConfig();
        config.frameLimit = 4000;
        Harness h = makeHarness(ex, MuxRole::client, config, true);
        StreamPtr s = co_await openOne(*h.session);
        StreamPtr other = co_await openOne(*h.session);
        CO_ASSERT(s && other);
        const auto firstOpen = co_await h.next();
        const auto secondOpen = co_await h.next();
        CO_ASSERT(firstOpen.command == 0 && secondOpen.command == 0);
        const Bytes a = pattern(3000, 1), b = pattern(5, 2), c = pattern(2000, 3);
        Bytes joined = a;
        joined.insert(joined.end(), b.begin(), b.end());
        joined.insert(joined.end(), c.begin(), c.end());

        const std::array<ByteSpan, 3> parts{ByteSpan(a), ByteSpan(b), ByteSpan(c)};
        const std::error_code written = co_await s->writeGathered(parts);
        EXPECT_FALSE(written);
        WireFrame f1 = co_await h.next();
        WireFrame f2 = co_await h.next();
        EXPECT_EQ(f1.command, 2);
        EXPECT_EQ(f1.payload, Bytes(joined.begin(), joined.begin() + 4000));
        EXPECT_EQ(f2.payload, Bytes(joined.begin() + 4000, joined.end()));

        // `other`'s frame is being written behind the gate, `s`'s waits behind it.
        h.gate->hold();
        const Bytes first = pattern(10, 4);
        std::error_code firstResult = make_error_code(Errc::protocol);
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { firstResult = co_await other->write(first); },
                       asio::detached);
        const bool held = co_await waitUntil([&] { return h.gate->blocked(); });
        CO_ASSERT(held);
        auto x = std::make_unique<Bytes>(pattern(100, 5)), y = std::make_unique<Bytes>(pattern(200, 6));
        const Bytes expected = [&] {
            Bytes e = *x;
            e.insert(e.end(), y->begin(), y->end());
            return e;
        }();
        s->setDeadline(Clock::now() - 1s);  // gives up on the frame once it is queued
        const std::array<ByteSpan, 2> gaveUp{ByteSpan(*x), ByteSpan(*y)};
        const std::error_code late = co_await s->writeGathered(gaveUp);
        EXPECT_EQ(late, Errc::timeout);
        std::fill(x->begin(), x->end(), 0xee);
        x.reset();
        y.reset();
        h.gate->release();
        WireFrame g1 = co_await h.next();
        WireFrame g2 = co_await h.next();
        EXPECT_EQ(g1.payload, first);
        EXPECT_EQ(g2.id, s->id());
        EXPECT_EQ(g2.payload, expected);
        const bool done = co_await waitUntil([&] { return !firstResult; });
        EXPECT_TRUE(done);
    });
}

}  // namespace
}  // namespace qel::test
