// The writer queue's rules without I/O: submitters are plain tokens, the
// writer is the test taking frames, deadlines are a flag.
#include "mux/mux_writer_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/errors.h"

namespace qel::detail {
namespace {

using Kind = MuxSubmitStep::Kind;

// Tokens standing for submitters' events.
int tokens[8];
MuxWaker waker(int i) { return &tokens[i]; }

std::shared_ptr<OutFrame> data(std::uint32_t id, ByteSpan payload = {}) {
    return makeFrame(2, MuxCommand::StreamData, id, payload);
}

// "<command>:<id>" of every frame the writer takes, in order, each written.
std::vector<std::string> drainAll(MuxWriterQueue& q) {
    std::vector<std::string> order;
    while (q.hasFrames()) {
        MuxQueueWakes wakes;
        std::shared_ptr<OutFrame> f = q.takeNext(wakes);
        EXPECT_EQ(f->state, OutFrame::State::inFlight);
        order.push_back(std::to_string(f->header[1]) + ":" + std::to_string(f->streamId));
        MuxWriterQueue::finish(*f, {});
    }
    return order;
}

// Lanes take turns in the order their streams joined the rotation; within a
// lane control frames go first, and data-class frames (data, close) keep
// their order.
TEST(MuxWriterQueue, LanesTakeTurnsAndControlFramesGoFirstWithinOne) {
    MuxWriterQueue q;
    MuxQueueWakes wakes;
    const std::shared_ptr<OutFrame> frames[] = {
        data(7), data(3), makeFrame(2, MuxCommand::StreamClose, 7), data(5),
        makeWindowUpdateFrame(2, 3, {1, 2}), makeFrame(2, MuxCommand::StreamClose, 3), data(5),
    };
    for (const auto& f : frames) {
        EXPECT_TRUE(q.tryEnqueue(f, wakes));
        EXPECT_TRUE(wakes.writer);
        EXPECT_TRUE(f->entered);
    }
    const std::vector<std::string> expected{"2:7", "4:3", "2:5", "1:7", "2:3", "2:5", "1:3"};
    EXPECT_EQ(drainAll(q), expected);
    for (const auto& f : frames) EXPECT_EQ(f->state, OutFrame::State::done);
}

// A frame's submitter is woken when it is done and learns the result; a
// frame being written is waited for without the deadline; one still queued
// when the deadline passes stays queued, times out, and no longer points into
// the submitter's bytes (a payload in one piece or in parts is copied, joined).
TEST(MuxWriterQueue, ASubmitterWaitsForItsFrameOrGivesUpLeavingItQueued) {
    MuxWriterQueue q;
    const Bytes one = {1, 2, 3}, a = {4, 5}, b = {6};
    const std::array<ByteSpan, 2> parts{ByteSpan(a), ByteSpan(b)};

    MuxSubmission written{data(3, one), waker(0)};
    MuxSubmitStep step = q.submit(written, {}, false);
    EXPECT_EQ(step.kind, Kind::waitWritten);
    EXPECT_TRUE(step.wakes.writer);
    MuxQueueWakes wakes;
    std::shared_ptr<OutFrame> f = q.takeNext(wakes);
    EXPECT_EQ(q.submit(written, {}, true).kind, Kind::waitInFlight) << "the byte stream may still read the payload";
    EXPECT_EQ(MuxWriterQueue::finish(*f, {}).written, waker(0));
    step = q.submit(written, {}, true);
    EXPECT_EQ(step.kind, Kind::done);
    EXPECT_FALSE(step.ec);

    struct Case {
        const char* name;
        std::shared_ptr<OutFrame> frame;
        Bytes expected;
    };
    Case cases[] = {
        {"one piece", data(5, one), one},
        {"in parts", makeGatheredFrame(2, 5, parts, 3), {4, 5, 6}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        MuxSubmission gaveUp{c.frame, waker(1)};
        EXPECT_EQ(q.submit(gaveUp, {}, false).kind, Kind::waitWritten);
        step = q.submit(gaveUp, {}, true);
        EXPECT_EQ(step.kind, Kind::done);
        EXPECT_EQ(step.ec, Errc::timeout);
        EXPECT_TRUE(c.frame->entered);
        EXPECT_EQ(c.frame->waker, nullptr);
        EXPECT_TRUE(c.frame->parts.empty());
        EXPECT_EQ(c.frame->payload.data(), c.frame->owned.data());
        EXPECT_EQ(Bytes(c.frame->payload.begin(), c.frame->payload.end()), c.expected);
        std::shared_ptr<OutFrame> taken = q.takeNext(wakes);
        EXPECT_EQ(taken, c.frame) << "it still goes out";
        EXPECT_EQ(MuxWriterQueue::finish(*taken, {}).written, nullptr);
    }
}

// Behind the rotation's and the entry line's bounds, submitters wait for
// room first come first served: a freed slot wakes the first in line only;
// one that gives up (deadline) or is refused (session, stream) passes the room
// on; a frame that never joined is done with its refusal.
TEST(MuxWriterQueue, BeyondTheBoundsSubmittersWaitInLineForRoom) {
    MuxWriterQueue q;
    MuxQueueWakes wakes;
    for (std::size_t i = 0; i < kMuxRotationLimit + kMuxEntryLimit; ++i) ASSERT_TRUE(q.tryEnqueue(data(3), wakes));
    EXPECT_FALSE(q.tryEnqueue(data(3), wakes)) << "full: a frame that does not wait is not taken";

    MuxSubmission first{data(5), waker(1)}, second{data(7), waker(2)}, third{data(9), waker(3)};
    for (MuxSubmission* s : {&first, &second, &third}) EXPECT_EQ(q.submit(*s, {}, false).kind, Kind::waitRoom);
    EXPECT_FALSE(q.tryEnqueue(makeFrame(2, MuxCommand::StreamClose, 11), wakes)) << "nobody jumps the line";

    // The first in line gives up: nobody has room yet, so nobody is woken.
    MuxSubmitStep step = q.submit(first, {}, true);
    EXPECT_EQ(step.kind, Kind::done);
    EXPECT_EQ(step.ec, Errc::timeout);
    EXPECT_FALSE(first.frame->entered);
    EXPECT_EQ(first.frame->state, OutFrame::State::done) << "refused frames are done with their error";
    EXPECT_EQ(step.wakes.room, nullptr);

    // A freed slot wakes the one now first; the second in line still waits.
    MuxWriterQueue::finish(*q.takeNext(wakes), {});
    EXPECT_EQ(wakes.room, waker(2));
    EXPECT_EQ(q.submit(third, {}, false).kind, Kind::waitRoom);
    step = q.submit(second, {}, false);
    EXPECT_EQ(step.kind, Kind::waitWritten);
    EXPECT_TRUE(second.frame->entered);
    EXPECT_EQ(step.wakes.room, nullptr) << "its slot was the only one";

    // Room again, but the one in line is refused (its stream closed): the
    // room passes on to nobody, and the next frame enters at once.
    MuxWriterQueue::finish(*q.takeNext(wakes), {});
    EXPECT_EQ(wakes.room, waker(3));
    step = q.submit(third, make_error_code(Errc::closed), false);
    EXPECT_EQ(step.ec, Errc::closed);
    EXPECT_FALSE(third.frame->entered);
    EXPECT_TRUE(q.tryEnqueue(makeFrame(2, MuxCommand::StreamClose, 11), wakes));
    EXPECT_EQ(q.queuedFrames(), kMuxRotationLimit + kMuxEntryLimit);

    // A submitter refused before it queued never enters the line.
    MuxSubmission late{data(13), waker(4)};
    step = q.submit(late, make_error_code(Errc::closed), false);
    EXPECT_EQ(step.kind, Kind::done);
    EXPECT_EQ(late.frame->state, OutFrame::State::done);
}

// The session's end: every queued frame fails with the error and its
// submitter is woken; those in line for room are handed back to be woken.
TEST(MuxWriterQueue, FailAllEndsEveryQueuedFrameAndNamesEveryWaiter) {
    MuxWriterQueue q;
    MuxQueueWakes wakes;
    for (std::size_t i = 0; i + 1 < kMuxRotationLimit + kMuxEntryLimit; ++i) ASSERT_TRUE(q.tryEnqueue(data(3), wakes));
    MuxSubmission queued{data(5), waker(1)}, inLine{data(7), waker(2)};
    EXPECT_EQ(q.submit(queued, {}, false).kind, Kind::waitWritten);
    EXPECT_EQ(q.submit(inLine, {}, false).kind, Kind::waitRoom);

    const std::error_code broken = make_error_code(std::errc::broken_pipe);
    EXPECT_EQ(q.failAll(broken), std::vector<MuxWaker>{waker(1)});
    EXPECT_EQ(q.roomWaiters(), std::vector<MuxWaker>{waker(2)});
    EXPECT_FALSE(q.hasFrames());
    EXPECT_EQ(q.queuedFrames(), 0u);
    MuxSubmitStep step = q.submit(queued, broken, false);
    EXPECT_EQ(step.kind, Kind::done);
    EXPECT_EQ(step.ec, broken) << "the frame's own result";
    step = q.submit(inLine, broken, false);
    EXPECT_EQ(step.ec, broken);
    EXPECT_TRUE(q.roomWaiters().empty());
}

}  // namespace
}  // namespace qel::detail
