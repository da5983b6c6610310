// The multiplexer's keep-alive rules, with no timers and no clock of their own:
// the session's two keep-alive tasks wait until the times these name and then
// ask what to do.
//
// - Pings: a NoOp frame falls due every ping interval, counted from the
//   session's start (a late wake-up does not move the schedule). A ping not
//   yet written when the next one falls due is given up.
// - Idle check: every idle period, counted from the start alike, the session
//   is closed when no frame arrived during that period, unless reading was
//   paused because the session's receive budget was spent (then the peer's
//   silence is this side's doing).
#pragma once

#include "util/deadline.h"

namespace qel {

class MuxKeepAlive {
public:
    MuxKeepAlive(Clock::duration pingInterval, Clock::duration idleTimeout, Clock::time_point start)
        : pingInterval_(pingInterval),
          idleTimeout_(idleTimeout),
          pingDue_(start + pingInterval),
          checkDue_(start + idleTimeout) {}

    // A frame, or part of one, arrived from the peer.
    void frameArrived() { arrived_ = true; }

    // When the next ping falls due.
    Clock::time_point pingDue() const { return pingDue_; }
    // At pingDue(): a ping goes out; returns when it is given up if not yet
    // written (the time the next one falls due).
    Clock::time_point pingSent() {
        pingDue_ += pingInterval_;
        return pingDue_;
    }

    // When the next idle check falls due.
    Clock::time_point checkDue() const { return checkDue_; }
    // At checkDue(): true when the session is to be closed as idle.
    // `readingPaused`: the receive budget is spent, so nothing was read.
    bool idleCheck(bool readingPaused) {
        checkDue_ += idleTimeout_;
        if (arrived_) {
            arrived_ = false;
            return false;
        }
        return !readingPaused;
    }

private:
    Clock::duration pingInterval_;
    Clock::duration idleTimeout_;
    Clock::time_point pingDue_;
    Clock::time_point checkDue_;
    bool arrived_ = false;
};

}  // namespace qel
