#include "mux/mux_stream_window.h"

#include <algorithm>

namespace qel::detail {

bool MuxStreamWindow::withinReportedWindow(std::uint32_t incoming) {
    if (!limited_) return true;
    takeWrittenReports();
    const std::uint32_t ahead = receivedCount_ - reportedConsumed_;
    return std::uint64_t{ahead} + incoming <= reportedWindow_;
}

void MuxStreamWindow::takeWrittenReports() {
    auto seen = unseen_.begin();
    for (; seen != unseen_.end() && seen->frame->state == OutFrame::State::done; ++seen) {
        if (seen->frame->result) continue;  // never reached the peer
        reportedConsumed_ = seen->update.consumed;
        reportedWindow_ = seen->update.window;
    }
    unseen_.erase(unseen_.begin(), seen);
    if (unseen_.empty()) unseen_ = {};  // an idle stream keeps no frame behind
}

void MuxStreamWindow::reportQueued(std::shared_ptr<const OutFrame> frame, WindowUpdatePayload update) {
    takeWrittenReports();
    unseen_.push_back({std::move(frame), update});
}

std::int64_t MuxStreamWindow::read(const MuxRead& r) {
    const auto n = static_cast<std::uint32_t>(r.bytes);
    readCount_ += n;
    unannounced_ += n;
    lastRead_ = n;
    due_ = version_ == 2;
    if (!due_ || !r.mayGrow) return 0;
    return growthWanted(r);
}

std::optional<WindowUpdatePayload> MuxStreamWindow::report(std::int64_t granted) {
    if (!due_) return std::nullopt;
    due_ = false;
    const bool grown = granted > 0;
    if (grown) {
        window_ += static_cast<std::uint32_t>(granted);
        credit_ += granted;
    }
    // The first bytes read and then every half window, so that a sender whose
    // reader keeps up is never stopped; a grown window at once.
    if (!grown && unannounced_ < window_ / 2 && readCount_ != lastRead_) return std::nullopt;
    unannounced_ = 0;
    return WindowUpdatePayload{readCount_, window_};
}

void MuxStreamWindow::startEpoch(Clock::time_point now, std::size_t leftQueued) {
    measuring_ = true;
    epochStart_ = now;
    epochRead_ = readCount_;
    epochCaughtUp_ = leftQueued == 0;
}

std::int64_t MuxStreamWindow::growthWanted(const MuxRead& r) {
    if (window_ >= cap_) return 0;
    if (r.leftQueued == 0) epochCaughtUp_ = true;
    if (!measuring_) {
        // The first report holds the peer to this window, whatever allowance
        // it started with. Measuring begins once a whole window has been
        // read, so that a short reply, which the peer may send whole before
        // it sees a report, grows nothing.
        if (readCount_ >= window_) startEpoch(r.now, r.leftQueued);
        return 0;
    }
    // A window-bound sender delivers about a window per round trip (half of
    // it, just after a report), plus the time a lost datagram holds back what
    // follows it (about another round trip): half a window within two round
    // trips leaves room for both, and the window doubles about once a round
    // trip while it holds the sender back.
    const Clock::duration span = kWindowGrowthRoundTrips * r.roundTrip;
    if (span <= Clock::duration::zero()) {  // no round trip known (yet)
        startEpoch(r.now, r.leftQueued);
        return 0;
    }
    if (readCount_ - epochRead_ < window_ / 2) {
        if (r.now - epochStart_ > span) startEpoch(r.now, r.leftQueued);
        return 0;
    }
    // Half a window read: within two round trips, by a reader that found
    // nothing left queued at least once (so the reader was not what held the
    // sender back), the window was.
    const bool windowBound = r.now - epochStart_ <= span && epochCaughtUp_;
    startEpoch(r.now, r.leftQueued);
    if (!windowBound) return 0;
    const std::int64_t target = std::max<std::int64_t>(std::int64_t{2} * window_, r.sessionWindow);
    return std::min<std::int64_t>(target, cap_) - window_;
}

}  // namespace qel::detail
