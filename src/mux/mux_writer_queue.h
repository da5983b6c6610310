// The rules of a multiplexer session's writer queue, without I/O: frames
// waiting for the writer in lanes, one lane per stream (control frames before
// data frames within it), taken round-robin across the streams in the order in
// which they joined the rotation; the rotation holds kMuxRotationLimit frames
// and an entry line kMuxEntryLimit more; beyond them submitters wait for room,
// first come first served.
//
// Each step says whom to wake (MuxQueueWakes): the writer, the submitter that
// now has room, the submitter whose frame is done. Waiters are the driver's
// own (MuxWaker, an event to the session); the queue only hands them back. No
// clock: a submitter says whether its deadline has passed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "mux/mux_config.h"
#include "mux/mux_frame.h"
#include "util/bytes.h"

namespace qel::detail {

// A waiter as the driver knows it; never looked into here.
using MuxWaker = void*;

// One frame waiting for, or going through, the writer.
struct OutFrame {
    enum class State : std::uint8_t { queued, inFlight, done };

    MuxHeaderBytes header{};
    std::array<std::uint8_t, kWindowUpdateSize> inlinePayload{};  // WindowUpdate
    ByteSpan payload;  // StreamData: the submitter's bytes, or `owned` once it gave up
    // StreamData in several parts (the submitter's, like `payload`, which is
    // then empty); copied into `owned` once it gave up.
    std::span<const ByteSpan> parts;
    Bytes owned;
    std::uint32_t streamId = 0;
    bool control = false;
    // queued until the writer takes it; done once written, failed, or refused
    // before it joined (then `entered` stays false).
    State state = State::queued;
    bool entered = false;  // has joined the queue (and so will go out unless the session fails)
    std::error_code result;
    MuxWaker waker = nullptr;        // the submitter's; null once it gave up
    std::shared_ptr<OutFrame> next;  // within its lane
};

std::shared_ptr<OutFrame> makeFrame(int version, MuxCommand command, std::uint32_t streamId, ByteSpan payload = {});
// A StreamData frame whose payload is the parts together (`parts` stays the caller's).
std::shared_ptr<OutFrame> makeGatheredFrame(int version, std::uint32_t streamId, std::span<const ByteSpan> parts,
                                            std::size_t size);
std::shared_ptr<OutFrame> makeWindowUpdateFrame(int version, std::uint32_t streamId, WindowUpdatePayload update);

// The waiters a step lets go on; each re-tests its condition.
struct MuxQueueWakes {
    bool writer = false;         // a frame joined the queue
    MuxWaker room = nullptr;     // the submitter first in line for room, which has it now
    MuxWaker written = nullptr;  // the submitter of a frame that is done
};

// One submitter's way through submit(), kept across its waits.
struct MuxSubmission {
    std::shared_ptr<OutFrame> frame;
    MuxWaker waker = nullptr;  // woken for room and when the frame is done
    bool inLine = false;
    std::list<MuxWaker>::iterator place{};
};

struct MuxSubmitStep {
    enum class Kind {
        done,          // `ec`: the frame was written (none) or why not
        waitRoom,      // wait for the waker or the deadline
        waitWritten,   // the frame is queued: wait for the waker or the deadline
        waitInFlight,  // the writer is writing it: wait for the waker only (the byte
                       // stream may still be reading the payload)
    };
    Kind kind = Kind::done;
    std::error_code ec;
    MuxQueueWakes wakes;  // to wake whatever the outcome
};

class MuxWriterQueue {
public:
    // One step of a submission, again after each wake-up of the submitter.
    // `refusal`: why the frame may not join now (the session closed or failed,
    // the stream stopped sending), looked at only until it has joined; a
    // refused frame is done with it. `overdue`: the submitter's deadline has
    // passed: waiting for room ends in a timeout, and a frame still queued
    // stays queued and goes out later (its payload copied first, as it must
    // no longer point into the submitter's buffer).
    MuxSubmitStep submit(MuxSubmission& s, std::error_code refusal, bool overdue);
    // Queues a frame whose submitter does not wait for it, when it can join
    // at once (room, and nobody in line); false, doing nothing, otherwise.
    bool tryEnqueue(std::shared_ptr<OutFrame> frame, MuxQueueWakes& wakes);
    // A frame that will never join: done with `ec`.
    static void refuse(OutFrame& frame, std::error_code ec);

    // --- the writer ---
    bool hasFrames() const { return rotationFrames_ > 0; }
    // The next frame to write, now in flight; the next of the entry line
    // takes its place in the rotation. Only when hasFrames().
    std::shared_ptr<OutFrame> takeNext(MuxQueueWakes& wakes);
    // The frame has been written (none) or failed with `ec`.
    static MuxQueueWakes finish(OutFrame& frame, std::error_code ec);

    // --- failure ---
    // Every queued frame done with `ec`; returns their submitters.
    std::vector<MuxWaker> failAll(std::error_code ec);
    // Every submitter in line for room (to be woken when the session ends).
    std::vector<MuxWaker> roomWaiters() const { return {roomQueue_.begin(), roomQueue_.end()}; }

    std::size_t queuedFrames() const { return rotationFrames_ + entry_.size(); }

private:
    struct FrameList {
        std::shared_ptr<OutFrame> head;
        OutFrame* tail = nullptr;
        bool empty() const { return !head; }
        void push(std::shared_ptr<OutFrame> f);
        std::shared_ptr<OutFrame> pop();
    };
    struct Lane {
        FrameList control, data;
    };

    bool hasRoom() const { return rotationFrames_ < kMuxRotationLimit || entry_.size() < kMuxEntryLimit; }
    MuxWaker roomFront() const { return hasRoom() && !roomQueue_.empty() ? roomQueue_.front() : nullptr; }
    void enqueue(std::shared_ptr<OutFrame> frame, MuxQueueWakes& wakes);
    void enterRotation(std::shared_ptr<OutFrame> frame);
    static void giveUp(OutFrame& frame);

    std::unordered_map<std::uint32_t, Lane> lanes_;
    std::deque<std::uint32_t> rotation_;
    std::size_t rotationFrames_ = 0;
    std::deque<std::shared_ptr<OutFrame>> entry_;
    std::list<MuxWaker> roomQueue_;
};

}  // namespace qel::detail
