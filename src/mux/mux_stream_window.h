// The receive window of one stream, without I/O: what has been received and
// read, when a WindowUpdate report falls due and what it says, which reports
// the peer is held to (only those written: the peer cannot have seen the
// others), and, with self-sizing windows, when the window grows.
//
// Reports: the first bytes read, then every half window read, and a grown
// window at once. Growth: measuring starts once a whole window has been read
// (the first report holds the peer to this window, whatever allowance it
// started with); half a window read within kWindowGrowthRoundTrips round
// trips, by a reader that found nothing left queued at least once meanwhile,
// doubles the window, or takes it at once to the largest window a stream of
// the session grew to when that is more (the path is the same: a new
// transfer need not find it again doubling by doubling), as far as the cap
// and the credit granted allow. No clock: each read says when it happened and
// what the round trip is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "mux/mux_config.h"
#include "mux/mux_frame.h"
#include "mux/mux_writer_queue.h"
#include "util/deadline.h"

namespace qel::detail {

// What the stream knows about one read.
struct MuxRead {
    std::size_t bytes = 0;          // read now
    std::size_t leftQueued = 0;     // received bytes still queued after it
    bool mayGrow = false;           // self-sizing windows, and the stream is open
    Clock::time_point now{};        // looked at only when it may grow
    Clock::duration roundTrip{};    // of the path; zero when unknown
    std::uint32_t sessionWindow = 0;  // the largest window a stream of the session grew to
};

class MuxStreamWindow {
public:
    // `window`: what the stream announces at first; `cap`: what it may grow
    // to (at most window: never).
    MuxStreamWindow(int protocolVersion, std::uint32_t window, std::uint32_t cap)
        : window_(window), cap_(cap), version_(static_cast<std::uint8_t>(protocolVersion)) {}

    // --- receiving ---
    void received(std::uint32_t bytes) { receivedCount_ += bytes; }
    // From now on the peer is held to the reports written (protocol 2 only).
    void limitToReportedWindow() {
        if (version_ == 2) limited_ = true;
    }
    // False when `incoming` more bytes would take the peer past the window it
    // was told in the last report written.
    bool withinReportedWindow(std::uint32_t incoming);

    // --- reading ---
    // Counts a read. Returns the credit the window would grow by (0: none):
    // the caller asks the pool for it and passes what it granted to report().
    std::int64_t read(const MuxRead& r);
    // After read(): grows by `granted` and gives the report due, if one is.
    std::optional<WindowUpdatePayload> report(std::int64_t granted);
    // The report's frame, now submitted: it counts against the peer once the
    // frame has been written (a frame refused or failed never does).
    void reportQueued(std::shared_ptr<const OutFrame> frame, WindowUpdatePayload update);

    std::uint32_t window() const { return window_; }
    // The growth held as credit; takeCredit() hands it all back (once).
    std::int64_t credit() const { return credit_; }
    std::int64_t takeCredit() { return std::exchange(credit_, 0); }
    std::uint32_t readCount() const { return readCount_; }
    // Reports submitted and not yet written.
    std::size_t unseenReports() const { return unseen_.size(); }

private:
    struct Unseen {
        std::shared_ptr<const OutFrame> frame;
        WindowUpdatePayload update;
    };

    void takeWrittenReports();
    std::int64_t growthWanted(const MuxRead& r);
    void startEpoch(Clock::time_point now, std::size_t leftQueued);

    // Counts wrap; the fields are packed, as every open stream holds them.
    std::uint32_t window_;
    std::uint32_t cap_;
    std::uint32_t readCount_ = 0;      // bytes read
    std::uint32_t unannounced_ = 0;    // read since the last report
    std::uint32_t lastRead_ = 0;
    std::uint32_t receivedCount_ = 0;  // payload bytes received
    // The last report written (what the peer may assume before one); those
    // submitted but not yet written are in unseen_, oldest first.
    std::uint32_t reportedConsumed_ = 0;
    std::uint32_t reportedWindow_ = kMuxInitialPeerWindow;
    // The current measuring period: when it began, readCount_ then, and
    // whether a read has since left nothing queued.
    std::uint32_t epochRead_ = 0;
    std::uint8_t version_;
    bool due_ = false;  // read() counted a read that report() has not judged yet
    bool limited_ = false;
    bool measuring_ = false;
    bool epochCaughtUp_ = false;
    std::int64_t credit_ = 0;
    Clock::time_point epochStart_{};
    std::vector<Unseen> unseen_;
};

}  // namespace qel::detail
