// Streams and sessions from creation to close: peer close, local close,
// session close, keep-alive, stream ids, deadlines and transport errors.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "mux_harness.h"
#include "support/run_async.h"

namespace qel::test {
namespace {

// Three frames from the peer are waiting before the stream is accepted, so the data and the close
// arrive together. The peer's close ends only its own direction: the reader first gets the 5
// buffered bytes and then endOfStream, while writing still works. The local close then turns both
// directions into Errc::closed.
TEST(MuxLifecycle, PeerCloseGivesTheBufferedDataThenEndOfStreamAndWritesStillGoOut) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::server);
        h.send(rawOpen(3));
        h.send(rawData(3, asBytes("hello")));
        h.send(rawClose(3));
        StreamPtr s = co_await acceptOne(*h.session);
        CO_ASSERT(s);
        const Bytes hello = co_await readExactly(*s, 5);
        EXPECT_EQ(asString(hello), "hello");
        std::uint8_t buf[8];
        // End of stream is a lasting state, not a one-time event: each further read returns 0
        // bytes with endOfStream.
        for (int i = 0; i < 3; ++i) {
            auto [n, ec] = co_await s->read(buf);
            EXPECT_EQ(ec, Errc::endOfStream);
            EXPECT_EQ(n, 0u);
        }
        const std::error_code w = co_await s->write(asBytes("x"));
        EXPECT_FALSE(w);

        EXPECT_FALSE(s->close());
        // The first local close succeeds and a repeated one reports Errc::closed. From here a read
        // fails as closed too, no longer with the endOfStream it gave a moment ago.
        EXPECT_EQ(s->close(), Errc::closed);
        auto [n, rec] = co_await s->read(buf);
        EXPECT_EQ(rec, Errc::closed);
        const std::error_code w2 = co_await s->write(asBytes("y"));
        EXPECT_EQ(w2, Errc::closed);

        // The memory pipe has kept what the session wrote, so the frames come out in the order of
        // the steps above: the WindowUpdate (4) for the 5 bytes read, StreamData (2) with "x",
        // then StreamClose (1).
        WireFrame update = co_await h.next();
        WireFrame data = co_await h.next();
        WireFrame close = co_await h.next();
        EXPECT_EQ(update.command, 4);
        EXPECT_EQ(data.command, 2);
        EXPECT_EQ(asString(data.payload), "x");
        EXPECT_EQ(close.command, 1);
        EXPECT_EQ(close.id, 3u);
        co_await settle();
        // The count is taken after settling, so that a second StreamClose from the repeated
        // close() would have had time to show up.
        EXPECT_EQ(h.framesWritten(), 3u);  // one StreamClose only
    });
}

// A half-close: StreamClose follows the data already submitted, a write still
// waiting for the window and every later one fail as closed, and the stream
// goes on receiving (and reporting what it read) until the peer's StreamClose;
// the full close after it sends nothing more.
TEST(MuxLifecycle, CloseWriteSendsStreamCloseBehindTheDataAndKeepsReceiving) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::client);
        StreamPtr s = co_await openOne(*h.session);
        CO_ASSERT(s);
        std::error_code writeError;
        bool writeEnded = false;
        // The starting window is 262144 bytes, so 300000 - 262144 = 37856 bytes stay unsent until
        // the peer sends a WindowUpdate, which this test never does.
        const Bytes big = pattern(300000);  // more than the starting window: the write waits
        // The write needs its own task, since awaiting it here would block the test on a window
        // that nobody opens. The lambda captures locals by reference, so the test has to wait for
        // writeEnded before those locals go out of scope.
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            writeError = co_await s->write(big);
            writeEnded = true;
        }, asio::detached);
        // One StreamOpen plus five data frames. The length field of a frame has 16 bits, so a
        // payload holds at most 65535 bytes: four full frames carry 262140, and a fifth is needed
        // for the last 4 bytes of the window. Reaching this count means that the window is used up
        // and the write is waiting.
        const bool blocked = co_await waitUntil([&] { return h.framesWritten() == 1 + 5; });
        CO_ASSERT(blocked);

        // The half-close has to wake the waiting write, which otherwise would stay blocked for
        // want of window. Its unsent rest is given up, but the part already submitted still goes
        // out ahead of the StreamClose.
        EXPECT_FALSE(s->closeWrite());
        const bool ended = co_await waitUntil([&] { return writeEnded; });
        CO_ASSERT(ended);
        EXPECT_EQ(writeError, Errc::closed);
        EXPECT_EQ(s->closeWrite(), Errc::closed);  // once only
        const std::error_code later = co_await s->write(asBytes("x"));
        EXPECT_EQ(later, Errc::closed);

        WireFrame open = co_await h.next();
        EXPECT_EQ(open.command, 0);
        std::size_t carried = 0;
        for (int i = 0; i < 5; ++i) {
            WireFrame data = co_await h.next();
            EXPECT_EQ(data.command, 2);
            carried += data.payload.size();
        }
        // Exactly the starting window was sent: nothing of it was lost to the half-close, and
        // nothing of the remaining 37856 bytes slipped out before the StreamClose.
        EXPECT_EQ(carried, 262144u);
        WireFrame close = co_await h.next();
        EXPECT_EQ(close.command, 1);
        EXPECT_EQ(close.id, 3u);

        // The peer's data still arrives and is reported as read.
        h.send(rawData(3, asBytes("reply")));
        const Bytes reply = co_await readExactly(*s, 5);
        EXPECT_EQ(asString(reply), "reply");
        WireFrame update = co_await h.next();
        EXPECT_EQ(update.command, 4);
        // The first four payload bytes of a WindowUpdate hold the consumed count in little-endian
        // order, here the 5 bytes of "reply". The window size follows in the next four.
        EXPECT_EQ(loadLe32(update.payload.data()), 5u);
        h.send(rawClose(3));
        std::uint8_t buf[8];
        auto [n, eos] = co_await s->read(buf);
        EXPECT_EQ(eos, Errc::endOfStream);

        // The full close still succeeds once after a half-close, because it ends the stream
        // locally. Only the next call reports Errc::closed.
        EXPECT_FALSE(s->close());  // no second StreamClose
        EXPECT_EQ(s->close(), Errc::closed);
        co_await settle();
        // StreamOpen, five data frames, StreamClose and WindowUpdate make 8; a second StreamClose
        // would make it 9.
        EXPECT_EQ(h.framesWritten(), 1u + 5u + 1u + 1u);

        // Closed fully, a stream refuses a half-close and sends nothing.
        StreamPtr t = co_await openOne(*h.session);
        CO_ASSERT(t);
        EXPECT_FALSE(t->close());
        EXPECT_EQ(t->closeWrite(), Errc::closed);
        co_await settle();
        EXPECT_EQ(h.framesWritten(), 1u + 5u + 1u + 1u + 2u);  // its StreamOpen and one StreamClose
    });
}

// Budget accounting across two streams that share a session budget of 1000 bytes. Unread data of
// stream 3 takes 900 of it, which leaves 100, so stream 5 can get its 903 bytes only if closing
// stream 3 gives back what it held and its later frames take nothing.
TEST(MuxLifecycle, ClosingAStreamDropsItsDataAndLaterFramesForIt) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        MuxConfig config = quietConfig();
        config.sessionBudget = 1000;
        config.streamWindow = 1000;
        Harness h = makeHarness(ex, MuxRole::server, config);
        h.send(rawOpen(3));
        h.send(rawOpen(5));
        h.send(rawData(3, pattern(900)));
        StreamPtr s3 = co_await acceptOne(*h.session);
        StreamPtr s5 = co_await acceptOne(*h.session);
        CO_ASSERT(s3 && s5);
        // The session must have taken in the first 900 bytes before the close, or there would be
        // no buffered data to give back.
        co_await settle();
        EXPECT_FALSE(s3->close());  // 900 unread bytes go back to the budget
        h.send(rawData(3, pattern(900)));  // dropped; no budget taken
        h.send(rawData(5, pattern(900)));
        h.send(rawData(5, asBytes("end")));
        const Bytes first = co_await readExactly(*s5, 900);
        // These 3 bytes come behind the 900 of stream 5 and behind the dropped frame of stream 3.
        // Reading them shows that the session kept its place in the frame sequence after
        // discarding a payload.
        const Bytes end = co_await readExactly(*s5, 3);
        EXPECT_EQ(asString(end), "end");
    });
}

// One task of each kind is left waiting when the session closes: one on the closed signal, a read
// on an idle stream, and a write that has used up its window. The close must wake them all,
// without writing a StreamClose for either stream.
TEST(MuxLifecycle, SessionCloseFailsEveryStreamAsClosedAndSendsNothing) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::client);
        StreamPtr a = co_await openOne(*h.session);
        StreamPtr b = co_await openOne(*h.session);
        CO_ASSERT(a && b);
        bool earlyWaiter = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            earlyWaiter = co_await h.session->closedSignal().wait(Clock::now() + 5s);
        }, asio::detached);

        std::error_code readError, writeError;
        int ended = 0;
        const Bytes big = pattern(300000);  // more than the starting window: the write waits
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            std::uint8_t buf[8];
            auto r = co_await a->read(buf);
            readError = r.second;
            ++ended;
        }, asio::detached);
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            writeError = co_await b->write(big);
            ++ended;
        }, asio::detached);
        // Two StreamOpens and the five data frames that fill the window of stream b. Closing
        // before this point would not test a write that is really blocked.
        const bool blocked = co_await waitUntil([&] { return h.framesWritten() == 2 + 5; });
        CO_ASSERT(blocked);

        EXPECT_FALSE(h.session->isClosed());
        // No co_await stands between these checks, so isClosed() has to change within close()
        // itself and not in some task that runs later.
        EXPECT_FALSE(h.session->close());
        EXPECT_TRUE(h.session->isClosed());
        EXPECT_EQ(h.session->close(), Errc::closed);
        const bool both = co_await waitUntil([&] { return ended == 2; });
        CO_ASSERT(both);
        EXPECT_EQ(readError, Errc::closed);
        EXPECT_EQ(writeError, Errc::closed);
        EXPECT_TRUE(earlyWaiter);
        // The deadline is the present moment, so this wait can succeed only because the signal
        // stays fired for those who ask late.
        const bool late = co_await h.session->closedSignal().wait(Clock::now());
        EXPECT_TRUE(late);

        // Nothing was sent, and the byte stream is closed.
        EXPECT_EQ(h.framesWritten(), 2u + 5u);
        // Everything sent before the close: two StreamOpens of 8 bytes, five data headers of 8
        // bytes and 262144 bytes of payload, 262200 in all. End of stream right behind them proves
        // that the close added no byte.
        Bytes rest(2 * 8 + 5 * 8 + 262144);
        const std::error_code drained = co_await readFull(*h.peerEnd, rest);
        EXPECT_FALSE(drained);
        std::uint8_t buf[8];
        auto [m, eos] = co_await h.peerEnd->read(buf);
        EXPECT_EQ(eos, Errc::endOfStream);
    });
}

// Covers what the session holds at its close: stream 3 is accepted with unread data, and stream 5
// still sits in the accept queue. Neither is handed out afterwards.
TEST(MuxLifecycle, AfterSessionCloseEveryOperationFailsAsClosed) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::server);
        h.send(rawOpen(3));
        h.send(rawData(3, asBytes("unread")));
        h.send(rawOpen(5));  // still waiting to be accepted
        StreamPtr s = co_await acceptOne(*h.session);
        CO_ASSERT(s);
        // Lets the session read all three frames first, so that the close finds both the buffered
        // data and the queued stream.
        co_await settle();
        EXPECT_FALSE(h.session->close());

        std::uint8_t buf[8];
        auto [n, rec] = co_await s->read(buf);  // buffered data is dropped
        EXPECT_EQ(rec, Errc::closed);
        const std::error_code wec = co_await s->write(asBytes("x"));
        EXPECT_EQ(wec, Errc::closed);
        // The session's close has already closed the stream, so even the first close() on it
        // reports Errc::closed.
        EXPECT_EQ(s->close(), Errc::closed);
        auto opened = co_await h.session->open();
        CO_ASSERT(!opened);
        EXPECT_EQ(opened.error(), Errc::closed);
        auto accepted = co_await h.session->accept();  // the accept queue is dropped
        CO_ASSERT(!accepted);
        EXPECT_EQ(accepted.error(), Errc::closed);
        // No WindowUpdate, because nothing was read, and no StreamClose for either stream.
        EXPECT_EQ(h.framesWritten(), 0u);
    });
}

// The test holds the stream by shared_ptr, so it lives on after the session object is destroyed.
// Its operations must then end with Errc::closed without needing that object.
TEST(MuxLifecycle, StreamsOutliveTheSessionObjectThatClosedThem) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::client);
        StreamPtr s = co_await openOne(*h.session);
        CO_ASSERT(s);
        h.session.reset();  // its destructor closes the session
        std::uint8_t buf[8];
        auto [n, ec] = co_await s->read(buf);
        EXPECT_EQ(ec, Errc::closed);
        const std::error_code wec = co_await s->write(asBytes("x"));
        EXPECT_EQ(wec, Errc::closed);
        EXPECT_EQ(s->close(), Errc::closed);
    });
}

// The keep-alive rules are tested in virtual time (mux_keep_alive_test.cpp);
// this shows that the session's tasks run them: a ping goes out, silence closes.
TEST(MuxLifecycle, KeepAlivePingsAndClosesASilentSession) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        MuxConfig config;  // keep-alive on, with short periods for the test
        // The ping interval is far shorter than the idle timeout, so pings fall due at 10 ms, 20
        // ms and so on, well before the first idle check at 200 ms.
        config.pingInterval = 10ms;
        config.idleTimeout = 200ms;
        Harness h = makeHarness(ex, MuxRole::client, config);
        StreamPtr s = co_await openOne(*h.session);
        CO_ASSERT(s);
        WireFrame open = co_await h.next();
        EXPECT_EQ(open.command, 0);
        // A ping is a NoOp frame (3) with stream id 0 and no payload.
        WireFrame ping = co_await h.next();
        EXPECT_EQ(ping.command, 3);
        EXPECT_EQ(ping.id, 0u);
        EXPECT_TRUE(ping.payload.empty());

        // The peer sends nothing at all, and the session's own pings do not count as arrivals, so
        // the idle check closes it. The 5 s only bound the wait should that fail.
        const bool closed = co_await h.session->closedSignal().wait(Clock::now() + 5s);
        CO_ASSERT(closed);
        EXPECT_TRUE(h.session->isClosed());
        std::uint8_t buf[8];
        auto [n, ec] = co_await s->read(buf);
        EXPECT_EQ(ec, Errc::closed);
    });
}

TEST(MuxLifecycle, StreamIdsRunOutAfterTheLastOneAndOpenStreamsWorkOn) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::client);
        // Client ids are odd and start at 3, which gives (4294967295 - 3) / 2 + 1 = 2147483647 of
        // them.
        EXPECT_EQ(h.session->streamIdsLeft(), 2147483647u);  // 3, 5, ..., 4294967295
        // The next open takes the value set here plus 2. That leaves two ids, 4294967293 for the
        // first stream and 4294967295 for the last.
        h.session->setNextStreamId(4294967291u);
        EXPECT_EQ(h.session->streamIdsLeft(), 2u);
        StreamPtr before = co_await openOne(*h.session);
        CO_ASSERT(before);
        EXPECT_EQ(h.session->streamIdsLeft(), 1u);
        StreamPtr last = co_await openOne(*h.session);
        CO_ASSERT(last);
        EXPECT_EQ(last->id(), 4294967295u);
        EXPECT_EQ(h.session->streamIdsLeft(), 0u);
        // Another step of 2 would wrap a 32-bit id round to 1. Trying twice shows that a refused
        // open changes nothing and that the ids stay exhausted.
        for (int i = 0; i < 2; ++i) {
            auto more = co_await h.session->open();
            CO_ASSERT(!more);
            EXPECT_EQ(more.error(), Errc::idsExhausted);
            EXPECT_EQ(h.session->streamIdsLeft(), 0u);
        }
        EXPECT_FALSE(before->close());
        co_await h.next();  // its StreamOpen
        const std::error_code w = co_await last->write(asBytes("still"));
        EXPECT_FALSE(w);
        // The remaining frames, in the order they were submitted: the StreamOpen of the last
        // stream, the StreamClose of the first, then the data. Running out of ids stops new
        // streams only.
        WireFrame open = co_await h.next();
        WireFrame closed = co_await h.next();
        WireFrame data = co_await h.next();
        EXPECT_EQ(open.id, 4294967295u);
        EXPECT_EQ(closed.id, 4294967293u);
        EXPECT_EQ(closed.command, 1);
        EXPECT_EQ(data.id, 4294967295u);
        EXPECT_EQ(asString(data.payload), "still");
        EXPECT_EQ(h.framesWritten(), 4u);
    });
}

// streamsEnded waits for the last stream to leave the table (a half-closed
// stream is still in it) or for the session's close; it returns at once when
// no stream is left.
TEST(MuxLifecycle, StreamsEndedWaitsForTheLastStreamOrTheSessionClose) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Both ways to end the wait run through the same steps, each with a fresh harness, and
        // differ only in the final close.
        for (const bool closeSession : {false, true}) {
            SCOPED_TRACE(closeSession ? "session closed" : "streams closed");
            Harness h = makeHarness(ex, MuxRole::client);
            co_await h.session->streamsEnded();  // none yet
            StreamPtr a = co_await openOne(*h.session);
            StreamPtr b = co_await openOne(*h.session);
            CO_ASSERT(a && b);
            EXPECT_EQ(h.session->streamCount(), 2u);
            bool ended = false;
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                co_await h.session->streamsEnded();
                ended = true;
            }, asio::detached);
            // Lets the waiter start while both streams are open; otherwise it might first look at
            // the table after a stream had left it.
            co_await settle();
            EXPECT_FALSE(a->close());
            co_await settle();
            EXPECT_FALSE(ended);
            EXPECT_EQ(h.session->streamCount(), 1u);
            EXPECT_FALSE(b->closeWrite());  // half-closed: still in the table
            co_await settle();
            EXPECT_FALSE(ended);
            if (closeSession)
                EXPECT_FALSE(h.session->close());
            else
                EXPECT_FALSE(b->close());
            // The waiter refers to this round's harness and flag, so it has to finish before the
            // round ends. With the streams closed one by one, the count goes 2, 1, still 1 after
            // the half-close, then 0, although the peer never sent a StreamClose.
            const bool done = co_await waitUntil([&] { return ended; });
            EXPECT_TRUE(done);
            EXPECT_EQ(h.session->streamCount(), 0u);
        }
    });
}

// A deadline limits waiting, not access to data: it ends a blocked read or write, but a read that
// can be served at once still succeeds. A timeout does not break the stream either, which works
// again once the deadline is lifted.
TEST(MuxLifecycle, DeadlinesEndWaitingReadsAndWritesButQueuedDataIsStillReturned) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::server);
        h.send(rawOpen(3));
        StreamPtr s = co_await acceptOne(*h.session);
        CO_ASSERT(s);

        // A waiting read sees a deadline moved into the past at once.
        std::error_code readError;
        bool readEnded = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            std::uint8_t buf[8];
            auto r = co_await s->read(buf);
            readError = r.second;
            readEnded = true;
        }, asio::detached);
        co_await settle();
        EXPECT_FALSE(readEnded);
        s->setDeadline(Clock::now() - 1s);
        const bool ended = co_await waitUntil([&] { return readEnded; });
        CO_ASSERT(ended);
        EXPECT_EQ(readError, Errc::timeout);

        // Data already queued is returned despite the deadline.
        h.send(rawData(3, asBytes("late")));
        h.send(rawOpen(5));
        // Frames are handled in order, so once stream 5 can be accepted, the data frame sent
        // before it is already queued on stream 3. The read below then meets a deadline that is
        // still in the past with data at hand.
        StreamPtr marker = co_await acceptOne(*h.session);
        std::uint8_t buf[8];
        auto [n, ec] = co_await s->read(buf);
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(asString({buf, n}), "late");

        // A write waiting for window gives up at its deadline with the count sent.
        s->setDeadline(Clock::now() + 50ms);
        const Bytes big = pattern(300000);
        // The first 262144 bytes fill the starting window and the other 37856 wait for an update
        // that does not come in time. The count tells the caller how much was sent despite the
        // error.
        auto [sent, wec] = co_await s->writeCounted(big);
        EXPECT_EQ(wec, Errc::timeout);
        EXPECT_EQ(sent, 262144u);
        // The expired deadline has to go first, or the next write could time out while it waits
        // for the window.
        s->setDeadline(std::nullopt);
        // The peer reports all 262144 bytes as consumed and a window of 65536, which gives the
        // used-up stream room for the final byte.
        h.send(rawUpdate(3, 262144, 65536));
        const std::error_code more = co_await s->write(asBytes("z"));
        EXPECT_FALSE(more);
    });
}

// Read and write errors of the byte stream are kept apart. The end of input reaches accept and the
// waiting read, a write failure reaches write and open, and each caller gets the original error
// code. Closing the session is left to its owner.
TEST(MuxLifecycle, TransportErrorsArePassedOnWithoutClosingTheSession) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::server, quietConfig(), true);
        h.send(rawOpen(3));
        StreamPtr s = co_await acceptOne(*h.session);
        CO_ASSERT(s);
        std::error_code readError;
        bool readEnded = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            std::uint8_t buf[8];
            auto r = co_await s->read(buf);
            readError = r.second;
            readEnded = true;
        }, asio::detached);
        co_await settle();

        // The peer's byte stream ends: accept and waiting reads get its error.
        h.sessionEnd->injectEndOfStream();
        auto accepted = co_await h.session->accept();
        CO_ASSERT(!accepted);
        EXPECT_EQ(accepted.error(), Errc::endOfStream);
        const bool ended = co_await waitUntil([&] { return readEnded; });
        CO_ASSERT(ended);
        EXPECT_EQ(readError, Errc::endOfStream);

        // A write failure is the session's write error from then on.
        const auto broken = std::make_error_code(std::errc::broken_pipe);
        // The gate now returns this error itself and no longer passes writes on to the pipe.
        h.gate->failWritesWith(broken);
        const std::error_code w1 = co_await s->write(asBytes("a"));
        const std::error_code w2 = co_await s->write(asBytes("b"));
        EXPECT_EQ(w1, broken);
        EXPECT_EQ(w2, broken);
        auto opened = co_await h.session->open();
        // Opening a stream has to send a StreamOpen, so it fails with the same error as the
        // writes.
        CO_ASSERT(!opened);
        EXPECT_EQ(opened.error(), broken);
        EXPECT_FALSE(h.session->isClosed());
        EXPECT_FALSE(h.session->closedSignal().fired());
        // The first close still succeeds, which shows that neither transport error had closed the
        // session behind its owner's back.
        EXPECT_FALSE(h.session->close());
    });
}

// A read hands out what was received without waiting for its WindowUpdate:
// after the session's write error the report is never sent, and the data is
// still read in full; the session's close then ends the stream as closed.
TEST(MuxLifecycle, ReadsHandOutReceivedDataWhateverBecomesOfTheirReports) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h = makeHarness(ex, MuxRole::server, quietConfig(), true);
        h.send(rawOpen(3));
        h.send(rawData(3, asBytes("abcd")));
        h.send(rawData(3, asBytes("efgh")));
        StreamPtr s = co_await acceptOne(*h.session);
        CO_ASSERT(s);
        const auto broken = std::make_error_code(std::errc::broken_pipe);
        h.gate->failWritesWith(broken);
        // This write makes the session meet its write error before anything is read, so both reads
        // below happen when their reports can no longer be sent.
        const std::error_code w = co_await s->write(asBytes("x"));
        EXPECT_EQ(w, broken);
        // Taken after the failed write, so that a later difference could come only from a
        // WindowUpdate.
        const std::size_t written = h.framesWritten();
        for (const char* expected : {"abcd", "efgh"}) {
            std::uint8_t buf[4];
            auto [n, ec] = co_await s->read(buf);
            EXPECT_FALSE(ec) << ec.message();
            const ByteSpan want = asBytes(expected);
            EXPECT_EQ(Bytes(buf, buf + n), Bytes(want.begin(), want.end()));
        }
        co_await settle();
        EXPECT_EQ(h.framesWritten(), written) << "no report goes out after the write error";
        h.send(rawData(3, asBytes("ijkl")));
        // Gives the session time to take in "ijkl", so that the close below has unread data to
        // drop. The last read then returns 0 bytes and Errc::closed.
        co_await settle();
        EXPECT_FALSE(h.session->close());
        std::uint8_t buf[4];
        auto [n, ec] = co_await s->read(buf);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(ec, Errc::closed);
    });
}

}  // namespace
}  // namespace qel::test
