// A stream's receive window without I/O, in virtual time: reports, growth
// and what the peer is held to. The credit pool is a counter of the test's.
#include "mux/mux_stream_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "util/errors.h"

namespace qel::detail {
namespace {

using namespace std::chrono_literals;

// One stream's reader: reads as told, the clock a counter, credit from a pool.
struct Reader {
    explicit Reader(MuxStreamWindow w) : window(w) {}

    MuxStreamWindow window;
    std::int64_t pool = kMuxProcessCredit;
    Clock::time_point now = Clock::time_point{} + 1h;
    std::vector<WindowUpdatePayload> reports;

    void read(std::size_t n, std::size_t leftQueued = 0, Clock::duration rtt = {}, bool mayGrow = false) {
        const std::int64_t wanted = window.read({n, leftQueued, mayGrow, now, rtt});
        EXPECT_GE(wanted, 0);
        const std::int64_t granted = std::min(wanted, pool);
        pool -= granted;
        if (auto update = window.report(granted)) reports.push_back(*update);
    }
};

// The first bytes read are reported, then every half window read since the
// last report; protocol 1 has no reports.
TEST(MuxStreamWindow, ReportsTheFirstBytesAndThenEveryHalfWindow) {
    struct Case {
        const char* name;
        int version;
        std::vector<std::size_t> reads;
        std::vector<std::uint32_t> reportedAt;  // consumed of each report
    };
    const Case cases[] = {
        {"first bytes, then half windows", 2, {1000, 20000, 20000, 10000, 3000, 20000}, {1000, 41000, 74000}},
        {"one read of a whole window", 2, {65536, 1, 32767}, {65536, 98304}},
        {"single bytes", 2, std::vector<std::size_t>(32769, 1), {1, 32769}},
        {"protocol 1", 1, {1000, 40000, 40000}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(MuxStreamWindow(c.version, 65536, 0));
        for (std::size_t n : c.reads) r.read(n);
        std::vector<std::uint32_t> consumed;
        for (const WindowUpdatePayload& u : r.reports) {
            consumed.push_back(u.consumed);
            EXPECT_EQ(u.window, 65536u);
        }
        EXPECT_EQ(consumed, c.reportedAt);
        EXPECT_EQ(r.window.window(), 65536u);
    }
}

// Self-sizing: measuring starts once a whole window has been read; half a
// window read within two round trips by a reader that found nothing left
// queued at least once doubles the window, up to the cap and within the
// credit; anything else never grows it. Every growth is reported at once.
TEST(MuxStreamWindow, GrowsOnlyForAReaderThatKeepsUpBehindTheWindow) {
    struct Case {
        const char* name;
        std::uint32_t cap;
        Clock::duration rtt;
        Clock::duration perRead;  // virtual time between reads
        std::size_t readSize;
        std::size_t leftQueued;   // after each read
        std::int64_t pool;
        bool mayGrow;
        std::uint32_t finalWindow;
        std::size_t total = 8u << 20;  // bytes read in all
    };
    const Case cases[] = {
        {"fast reader, up to the cap", 1 << 20, 100ms, 1ms, 65536, 0, kMuxProcessCredit, true, 1 << 20},
        {"a reader that never catches up", 1 << 20, 100ms, 1ms, 65536, 1, kMuxProcessCredit, true, 65536},
        {"credit runs out", 16 << 20, 100ms, 1ms, 65536, 0, 100000, true, 65536 + 100000},
        {"half a window takes longer than two round trips", 16 << 20, 10ms, 5ms, 4096, 0, kMuxProcessCredit, true, 65536},
        {"no round trip known", 16 << 20, {}, 1ms, 65536, 0, kMuxProcessCredit, true, 65536},
        {"a reply shorter than a window and a half, read at once", 16 << 20, 100ms, 1ms, 8192, 0, kMuxProcessCredit,
         true, 65536, 65536 + 32768 - 8192},
        {"fixed windows", 0, 100ms, 1ms, 65536, 0, kMuxProcessCredit, false, 65536},
        {"stream closed", 16 << 20, 100ms, 1ms, 65536, 0, kMuxProcessCredit, false, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(MuxStreamWindow(2, 65536, c.cap));
        r.pool = c.pool;
        std::uint32_t lastWindow = 65536;
        for (std::size_t read = 0; read < c.total / c.readSize; ++read) {
            r.read(c.readSize, c.leftQueued, c.rtt, c.mayGrow);
            r.now += c.perRead;
            if (r.window.window() != lastWindow) {
                ASSERT_FALSE(r.reports.empty());
                EXPECT_EQ(r.reports.back().window, r.window.window()) << "a grown window is reported at once";
                EXPECT_GE(r.window.readCount(), 65536u + 32768u) << "not before a window and then half of one are read";
                lastWindow = r.window.window();
            }
        }
        EXPECT_EQ(r.window.window(), c.finalWindow);
        EXPECT_EQ(r.window.credit(), std::int64_t{c.finalWindow} - 65536) << "the growth is credit";
        EXPECT_EQ(r.window.takeCredit(), std::int64_t{c.finalWindow} - 65536);
        EXPECT_EQ(r.window.credit(), 0) << "given back once";
    }
}

// A session whose streams grew their windows before: a later stream's first
// growth goes at once to the largest of them (within the cap and the credit),
// not one doubling; a smaller one leaves the doubling as it is.
TEST(MuxStreamWindow, TheFirstGrowthHeadsForTheWindowTheSessionFound) {
    struct Case {
        const char* name;
        std::uint32_t sessionWindow;
        std::uint32_t cap;
        std::int64_t pool;
        std::uint32_t firstGrowth;
    };
    const Case cases[] = {
        {"none found yet", 0, 16 << 20, kMuxProcessCredit, 131072},
        {"a smaller one", 100000, 16 << 20, kMuxProcessCredit, 131072},
        {"a larger one", 4 << 20, 16 << 20, kMuxProcessCredit, 4 << 20},
        {"beyond the cap", 32 << 20, 1 << 20, kMuxProcessCredit, 1 << 20},
        {"beyond the credit", 4 << 20, 16 << 20, 1 << 20, 65536 + (1 << 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(MuxStreamWindow(2, 65536, c.cap));
        r.pool = c.pool;
        while (r.window.window() == 65536 && r.window.readCount() < (4u << 20)) {
            const std::int64_t wanted =
                r.window.read({16384, 0, true, r.now, 100ms, c.sessionWindow});
            const std::int64_t granted = std::min(wanted, r.pool);
            r.pool -= granted;
            if (auto update = r.window.report(granted)) r.reports.push_back(*update);
            r.now += 1ms;
        }
        EXPECT_EQ(r.window.window(), c.firstGrowth);
        // The first report held the peer to 64 KiB: waiting for its starting
        // allowance (256 KiB) to be read first would hold it there for rounds.
        EXPECT_LE(r.window.readCount(), 131072u) << "grown after a window and a half";
        ASSERT_FALSE(r.reports.empty());
        EXPECT_EQ(r.reports.back().window, c.firstGrowth);
    }
}

// The peer is held to a report only once its frame has been written: before
// that (queued, or in flight) the last written one counts; a report whose
// frame failed or was refused never counts, and does not hold back a later one.
TEST(MuxStreamWindow, ThePeerIsHeldOnlyToReportsWritten) {
    MuxStreamWindow w(2, 65536, 0);
    w.received(kMuxInitialPeerWindow);
    EXPECT_TRUE(w.withinReportedWindow(100000)) << "not limited yet";
    w.limitToReportedWindow();
    EXPECT_TRUE(w.withinReportedWindow(0));
    EXPECT_FALSE(w.withinReportedWindow(1)) << "the starting allowance is used up";

    auto report = [&](std::size_t n) {
        EXPECT_EQ(w.read({n}), 0);
        const auto update = w.report(0);
        EXPECT_TRUE(update);
        auto frame = makeWindowUpdateFrame(2, 3, *update);
        w.reportQueued(frame, *update);
        return frame;
    };
    const auto first = report(kMuxInitialPeerWindow);  // consumed 262144, window 65536
    EXPECT_FALSE(w.withinReportedWindow(1)) << "queued";
    first->state = OutFrame::State::inFlight;
    EXPECT_FALSE(w.withinReportedWindow(1)) << "in flight";
    first->state = OutFrame::State::done;
    EXPECT_TRUE(w.withinReportedWindow(65536));
    EXPECT_FALSE(w.withinReportedWindow(65537));
    EXPECT_EQ(w.unseenReports(), 0u);

    w.received(65536);
    const auto failed = report(32768);
    const auto later = report(32768);
    EXPECT_EQ(w.unseenReports(), 2u);
    failed->state = OutFrame::State::done;
    failed->result = make_error_code(Errc::closed);
    EXPECT_FALSE(w.withinReportedWindow(1)) << "the failed one never counts";
    later->state = OutFrame::State::done;
    EXPECT_TRUE(w.withinReportedWindow(65536)) << "the later one does";
    EXPECT_FALSE(w.withinReportedWindow(65537));
    EXPECT_EQ(w.unseenReports(), 0u);

    MuxStreamWindow v1(1, 65536, 0);
    v1.limitToReportedWindow();
    v1.received(1 << 20);
    EXPECT_TRUE(v1.withinReportedWindow(65535)) << "protocol 1 has no windows";
}

}  // namespace
}  // namespace qel::detail
