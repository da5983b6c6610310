// Self-sizing stream windows through the sessions (the rules of growth are
// mux_stream_window_test's): two sessions over a memory pipe whose ends report
// a round-trip time, so that the receivers measure against it. What is
// checked is that windows grow with credit from the pool and give it back,
// and that every byte arrives; how fast they grow is for the benchmarks.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "mux_harness.h"
#include "support/run_async.h"

namespace qel::test {
namespace {

// One end of the pipe, reporting a round-trip time of the path beneath.
class PathEnd final : public ByteStream {
public:
    PathEnd(std::shared_ptr<ByteStream> inner, Clock::duration rtt) : inner_(std::move(inner)), rtt_(rtt) {}
    asio::awaitable<std::pair<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) override {
        co_return co_await inner_->read(into);
    }
    asio::awaitable<std::error_code> write(std::span<const std::uint8_t> bytes) override {
        co_return co_await inner_->write(bytes);
    }
    void setDeadline(Deadline when) override { inner_->setDeadline(when); }
    std::error_code close() override { return inner_->close(); }
    Clock::duration roundTripTime() const override { return rtt_; }

private:
    std::shared_ptr<ByteStream> inner_;
    Clock::duration rtt_;
};

MuxConfig adaptive(std::int64_t cap, std::shared_ptr<MuxCreditPool> pool) {
    MuxConfig c = quietConfig();
    c.streamWindowCap = cap;
    c.credit = std::move(pool);
    return c;
}

struct SessionPair {
    std::unique_ptr<MuxSession> client, server;
};

SessionPair makePair(asio::any_io_executor ex, const MuxConfig& clientConfig, const MuxConfig& serverConfig,
                     Clock::duration rtt) {
    auto [a, b] = makeMemoryPipe();
    SessionPair p;
    auto client = MuxSession::create(ex, MuxRole::client, std::make_shared<PathEnd>(std::move(a), rtt), clientConfig);
    auto server = MuxSession::create(ex, MuxRole::server, std::make_shared<PathEnd>(std::move(b), rtt), serverConfig);
    EXPECT_TRUE(client && server);
    if (client) p.client = std::move(*client);
    if (server) p.server = std::move(*server);
    return p;
}

// What one reader saw.
struct Received {
    Bytes data;
    std::uint32_t window = 0;  // the window its stream announced at the end
    bool done = false;
};

// Reads `total` bytes, `readSize` at a time. Once the peer's starting
// allowance has been read (everything after it was sent under a report), the
// peer is held to the reported window, as the relay holds it after the stream
// handshake: a grown window must count only as the peer learns of it.
asio::awaitable<void> readAll(StreamPtr s, std::size_t total, std::size_t readSize, Received& out) {
    Bytes buf(readSize);
    bool limited = false;
    while (out.data.size() < total) {
        auto [n, ec] = co_await s->read(buf);
        if (ec) {
            ADD_FAILURE() << "read after " << out.data.size() << ": " << ec.message();
            break;
        }
        out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (!limited && out.data.size() >= kMuxInitialPeerWindow) {
            s->limitToReportedWindow();
            limited = true;
        }
    }
    out.window = s->announcedWindow();
    out.done = true;
}

asio::awaitable<void> writeAll(StreamPtr s, const Bytes& data, bool& done) {
    const std::error_code ec = co_await s->write(data);
    EXPECT_FALSE(ec) << ec.message();
    done = true;
}

// Streams that grow at once share the process-wide credit: none grows past
// it, and each gives its part back when it ends, while the session goes on.
TEST(MuxWindow, GrowthStaysWithinTheSharedCreditAndIsGivenBack) {
    constexpr std::int64_t kShared = 192 << 10;
    auto pool = std::make_shared<MuxCreditPool>(kShared);
    runAsync([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        SessionPair p = makePair(ex, quietConfig(), adaptive(16 << 20, pool), std::chrono::milliseconds(250));
        CO_ASSERT(p.client && p.server);
        constexpr int kStreams = 3;
        const Bytes data = pattern(3 << 20, 11);
        std::vector<StreamPtr> outs, ins;
        std::vector<Received> got(kStreams);
        bool written[kStreams] = {};
        for (int i = 0; i < kStreams; ++i) {
            StreamPtr out = co_await openOne(*p.client);
            CO_ASSERT(out);
            outs.push_back(out);
            asio::co_spawn(ex, writeAll(out, data, written[i]), asio::detached);
        }
        for (int i = 0; i < kStreams; ++i) {
            StreamPtr in = co_await acceptOne(*p.server);
            CO_ASSERT(in);
            ins.push_back(in);
            asio::co_spawn(ex, readAll(in, data.size(), 65536, got[i]), asio::detached);
        }
        const bool allReceived = co_await waitUntil([&] {
            for (const Received& r : got)
                if (!r.done) return false;
            return true;
        }, std::chrono::seconds(30));
        CO_ASSERT(allReceived);
        std::int64_t held = 0;
        for (int i = 0; i < kStreams; ++i) {
            EXPECT_TRUE(got[i].data == data) << "stream " << i;
            held += std::int64_t{got[i].window} - 65536;
        }
        EXPECT_GT(held, 0);
        EXPECT_LE(held, kShared);
        EXPECT_EQ(pool->inUse(), held);
        EXPECT_LE(pool->peak(), kShared);
        for (int i = 0; i < kStreams; ++i) {
            ins[i]->close();
            held -= std::int64_t{got[i].window} - 65536;
            EXPECT_EQ(pool->inUse(), held);
        }
        EXPECT_FALSE(p.server->isClosed());

        // Credit given back is there for the next stream.
        StreamPtr out = co_await openOne(*p.client);
        CO_ASSERT(out);
        bool again = false;
        asio::co_spawn(ex, writeAll(out, data, again), asio::detached);
        StreamPtr in = co_await acceptOne(*p.server);
        CO_ASSERT(in);
        Received next;
        co_await readAll(in, data.size(), 65536, next);
        EXPECT_GT(next.window, 65536u);
        // A session's close ends its streams, and they give their credit back too.
        p.server->close();
        EXPECT_EQ(pool->inUse(), 0);
    }, std::chrono::seconds(60));
}

// A peer with fixed 64 KiB windows (a qel with fixed tuning, or any peer of
// the protocol) and an adaptive one move data both ways at once: the adaptive
// side grows its window, the fixed side announces 64 KiB throughout, and the
// adaptive sender keeps to it.
TEST(MuxWindow, AFixedPeerAndAnAdaptiveOneWorkBothWays) {
    auto pool = std::make_shared<MuxCreditPool>(kMuxProcessCredit);
    for (const bool adaptiveServer : {true, false}) {
        SCOPED_TRACE(adaptiveServer ? "adaptive server" : "adaptive client");
        runAsync([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            const MuxConfig grows = adaptive(16 << 20, pool), fixed = quietConfig();
            SessionPair p = makePair(ex, adaptiveServer ? fixed : grows, adaptiveServer ? grows : fixed,
                                     std::chrono::milliseconds(250));
            CO_ASSERT(p.client && p.server);
            StreamPtr c = co_await openOne(*p.client);
            CO_ASSERT(c);
            const Bytes up = pattern(3 << 20, 21), down = pattern(3 << 20, 42);
            bool upWritten = false, downWritten = false;
            asio::co_spawn(ex, writeAll(c, up, upWritten), asio::detached);
            StreamPtr s = co_await acceptOne(*p.server);
            CO_ASSERT(s);
            asio::co_spawn(ex, writeAll(s, down, downWritten), asio::detached);
            Received atServer, atClient;
            asio::co_spawn(ex, readAll(c, down.size(), 65536, atClient), asio::detached);
            co_await readAll(s, up.size(), 65536, atServer);
            const bool bothWays = co_await waitUntil([&] { return atClient.done && upWritten && downWritten; },
                                                     std::chrono::seconds(30));
            CO_ASSERT(bothWays);
            EXPECT_TRUE(atServer.data == up);
            EXPECT_TRUE(atClient.data == down);
            const Received& adaptiveSide = adaptiveServer ? atServer : atClient;
            const Received& fixedSide = adaptiveServer ? atClient : atServer;
            EXPECT_GT(adaptiveSide.window, 65536u);
            EXPECT_EQ(fixedSide.window, 65536u);
            c->close();
            s->close();
            EXPECT_EQ(pool->inUse(), 0);
        }, std::chrono::seconds(60));
    }
}

// The peer is held to a grown window only once the report that grows it has
// been written: before that the peer cannot know it, and a byte past the
// window it knows ends the stream; after it, the larger window counts.
TEST(MuxWindow, AGrownWindowCountsAgainstThePeerOnceItsReportIsWritten) {
    for (const bool written : {true, false}) {
        SCOPED_TRACE(written ? "report written" : "report still queued");
        auto pool = std::make_shared<MuxCreditPool>(kMuxProcessCredit);
        runAsync([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            Harness h = makeHarness(ex, MuxRole::server, adaptive(16 << 20, pool), true);
            h.gate->setRoundTripTime(std::chrono::seconds(1));
            h.send(rawOpen(3));
            StreamPtr s = co_await acceptOne(*h.session);
            CO_ASSERT(s);
            // The peer's starting allowance, read in full (each read of half a
            // window is reported), then the first half of the next window.
            const Bytes half = pattern(32768, 3);
            for (int i = 0; i < 10; ++i) h.send(rawData(3, half));
            for (int i = 0; i < 9; ++i) {
                Bytes got = co_await readExactly(*s, half.size());
                CO_ASSERT(got == half);
            }
            s->limitToReportedWindow();  // last report: 294912 consumed, window 65536

            // The writer is busy with a frame the gate holds, so the report of
            // the next read waits in the queue; the read does not wait for it.
            h.gate->hold();
            bool wrote = false;
            std::error_code writeError;
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                writeError = co_await s->write(asBytes("x"));
                wrote = true;
            }, asio::detached);
            co_await settle();
            CO_ASSERT(h.gate->blocked());
            Bytes buf(65536);
            auto [n, ec] = co_await s->read(buf);  // a whole window read since the allowance
            EXPECT_EQ(n, half.size());
            EXPECT_FALSE(ec);
            EXPECT_EQ(s->announcedWindow(), 131072u);
            EXPECT_FALSE(wrote) << "the report of the grown window is still queued";

            if (written) {
                h.gate->release();
                const bool reported = co_await waitUntil([&] { return wrote; });
                CO_ASSERT(reported);
                EXPECT_FALSE(writeError);
                co_await settle();
            }
            // Past the 65536 the peer was told before, within the 131072 of the new report.
            const Bytes more = pattern(65535, 4);
            h.send(rawData(3, more));
            co_await settle();
            s->setDeadline(Clock::now() + 1s);
            auto [m, mec] = co_await s->read(buf);
            if (written) {
                EXPECT_FALSE(mec);
                EXPECT_EQ(m, more.size());
            } else {
                EXPECT_EQ(mec, Errc::closed) << "a byte past the known window ends the stream";
                h.gate->release();
                const bool reported = co_await waitUntil([&] { return wrote; });
                CO_ASSERT(reported);
            }
        }, std::chrono::seconds(30));
        EXPECT_EQ(pool->inUse(), 0);
    }
}

}  // namespace
}  // namespace qel::test
