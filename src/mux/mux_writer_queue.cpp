/*
 * Builds outgoing frames and decides the order in which one writer sends them, without doing I/O
 * or waking anyone itself. A frame passes from the line for room (roomQueue_) to entry_ and on to
 * the rotation, where streams take turns; takeNext() hands it to the writer and finish() records
 * the outcome. Callers repeat submit() until their frame is settled, and must act on the wakes
 * that the methods return, or waiting submitters and the writer stay asleep.
 */
#include "mux/mux_writer_queue.h"

#include "util/errors.h"

namespace qel::detail {

// The payload is viewed, not copied, so its bytes must outlive the frame's time in the queue
// unless giveUp() copies them. The header holds the length in 16 bits, so a payload may not exceed
// 65535 bytes.
std::shared_ptr<OutFrame> makeFrame(int version, MuxCommand command, std::uint32_t streamId, ByteSpan payload) {
    auto frame = std::make_shared<OutFrame>();
    frame->header = encodeMuxHeader({static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(command),
                                     static_cast<std::uint16_t>(payload.size()), streamId});
    frame->payload = payload;
    frame->streamId = streamId;
    frame->control = isControlCommand(command);
    return frame;
}

// Both the array of parts and the bytes behind it are only viewed. size must equal the sum of the
// parts, as it is what the header announces.
std::shared_ptr<OutFrame> makeGatheredFrame(int version, std::uint32_t streamId, std::span<const ByteSpan> parts,
                                            std::size_t size) {
    auto frame = std::make_shared<OutFrame>();
    frame->header = encodeMuxHeader({static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(MuxCommand::StreamData),
                                     static_cast<std::uint16_t>(size), streamId});
    frame->parts = parts;
    frame->streamId = streamId;
    return frame;
}

std::shared_ptr<OutFrame> makeWindowUpdateFrame(int version, std::uint32_t streamId, WindowUpdatePayload update) {
    auto frame = makeFrame(version, MuxCommand::WindowUpdate, streamId);
    // makeFrame() had no payload to measure and wrote length 0, so the header is encoded again
    // with the real one.
    frame->header = encodeMuxHeader({static_cast<std::uint8_t>(version),
                                     static_cast<std::uint8_t>(MuxCommand::WindowUpdate),
                                     static_cast<std::uint16_t>(kWindowUpdateSize), streamId});
    frame->inlinePayload = encodeWindowUpdate(update);
    // Points into the frame itself, so the frame must not be copied or moved afterwards.
    frame->payload = frame->inlinePayload;
    return frame;
}

void MuxWriterQueue::FrameList::push(std::shared_ptr<OutFrame> f) {
    OutFrame* raw = f.get();
    if (tail)
        tail->next = std::move(f);
    else
        head = std::move(f);
    tail = raw;
}

std::shared_ptr<OutFrame> MuxWriterQueue::FrameList::pop() {
    auto f = std::move(head);
    // Moving next out also unlinks the popped frame, so it does not keep the rest of the list
    // alive. The list must not be empty.
    head = std::move(f->next);
    if (!head) tail = nullptr;
    return f;
}

// One step of a submission, called again with the same s after each wake. The refusal counts only
// until the frame has entered; from then on the frame's own state decides.
MuxSubmitStep MuxWriterQueue::submit(MuxSubmission& s, std::error_code refusal, bool overdue) {
    using Kind = MuxSubmitStep::Kind;
    MuxSubmitStep step;
    OutFrame& frame = *s.frame;
    if (!frame.entered) {
        if (!s.inLine) {
            if (refusal) {
                refuse(frame, refusal);
                return {Kind::done, refusal, {}};
            }
            // A newcomer joins the line even when there is room if others already wait, so nobody
            // is overtaken.
            if (!hasRoom() || !roomQueue_.empty()) {
                s.place = roomQueue_.insert(roomQueue_.end(), s.waker);
                s.inLine = true;
            }
        }
        if (s.inLine) {
            std::error_code ec = refusal;
            if (!ec && !(hasRoom() && s.place == roomQueue_.begin())) {
                if (!overdue) return {Kind::waitRoom, {}, {}};
                ec = make_error_code(Errc::timeout);
            }
            roomQueue_.erase(s.place);
            s.inLine = false;
            if (ec) {
                refuse(frame, ec);
                // Leaving the line can bring another submission to its front, which has to be
                // told.
                step.wakes.room = roomFront();
                step.ec = ec;
                return step;
            }
        }
        frame.waker = s.waker;
        enqueue(s.frame, step.wakes);
        step.wakes.room = roomFront();
    }
    if (frame.state == OutFrame::State::done) {
        step.ec = frame.result;
        return step;
    }
    // Only a frame still queued can be abandoned. Once in flight, the writer is using the caller's
    // bytes, so even an overdue submitter has to wait.
    if (frame.state == OutFrame::State::queued && overdue) {
        giveUp(frame);
        step.ec = make_error_code(Errc::timeout);
        return step;
    }
    step.kind = frame.state == OutFrame::State::inFlight ? Kind::waitInFlight : Kind::waitWritten;
    return step;
}

bool MuxWriterQueue::tryEnqueue(std::shared_ptr<OutFrame> frame, MuxQueueWakes& wakes) {
    if (!hasRoom() || !roomQueue_.empty()) return false;
    enqueue(std::move(frame), wakes);
    return true;
}

void MuxWriterQueue::refuse(OutFrame& frame, std::error_code ec) {
    frame.state = OutFrame::State::done;
    frame.result = ec;
}

// Lets the submitter leave while the frame stays queued and is still sent. Its bytes are copied
// into the frame because the caller's buffers may be gone by then; a window update already carries
// its own.
void MuxWriterQueue::giveUp(OutFrame& frame) {
    frame.waker = nullptr;
    if (!frame.control && !frame.payload.empty()) {
        frame.owned.assign(frame.payload.begin(), frame.payload.end());
        frame.payload = frame.owned;
    }
    if (!frame.parts.empty()) {
        for (ByteSpan part : frame.parts) frame.owned.insert(frame.owned.end(), part.begin(), part.end());
        frame.parts = {};
        frame.payload = frame.owned;
    }
}

void MuxWriterQueue::enqueue(std::shared_ptr<OutFrame> frame, MuxQueueWakes& wakes) {
    frame->entered = true;
    // A frame also waits in entry_ when others are there already, which keeps the order of
    // arrival.
    if (rotationFrames_ < kMuxRotationLimit && entry_.empty())
        enterRotation(std::move(frame));
    else
        entry_.push_back(std::move(frame));
    wakes.writer = true;
}

void MuxWriterQueue::enterRotation(std::shared_ptr<OutFrame> frame) {
    const std::uint32_t id = frame->streamId;
    Lane& lane = lanes_[id];
    // Checked before the push, so that a stream's id stands in rotation_ just once however many
    // frames its lane holds.
    const bool joining = lane.control.empty() && lane.data.empty();
    if (frame->control)
        lane.control.push(std::move(frame));
    else
        lane.data.push(std::move(frame));
    if (joining) rotation_.push_back(id);
    ++rotationFrames_;
}

// Streams take turns frame by frame: with A1 and A2 queued for one and B1 for another, the order
// is A1, B1, A2. Within a lane, control frames go before data. The rotation must not be empty.
std::shared_ptr<OutFrame> MuxWriterQueue::takeNext(MuxQueueWakes& wakes) {
    const std::uint32_t id = rotation_.front();
    rotation_.pop_front();
    auto it = lanes_.find(id);
    Lane& lane = it->second;
    std::shared_ptr<OutFrame> frame = lane.control.empty() ? lane.data.pop() : lane.control.pop();
    --rotationFrames_;
    if (lane.control.empty() && lane.data.empty())
        lanes_.erase(it);
    else
        rotation_.push_back(id);
    // Refills the place just freed, after the lane was put back or erased, so the newcomer's
    // stream joins behind those already waiting.
    if (!entry_.empty()) {
        std::shared_ptr<OutFrame> next = std::move(entry_.front());
        entry_.pop_front();
        enterRotation(std::move(next));
    }
    wakes.room = roomFront();
    frame->state = OutFrame::State::inFlight;
    return frame;
}

MuxQueueWakes MuxWriterQueue::finish(OutFrame& frame, std::error_code ec) {
    frame.state = OutFrame::State::done;
    frame.result = ec;
    MuxQueueWakes wakes;
    wakes.written = frame.waker;
    return wakes;
}

// Fails the frames that have entered but were not taken; one in flight is left to the writer's own
// finish(). Abandoned frames have no waker and add nothing to the result.
std::vector<MuxWaker> MuxWriterQueue::failAll(std::error_code ec) {
    std::vector<MuxWaker> woken;
    auto fail = [&](OutFrame& frame) {
        if (MuxWaker w = finish(frame, ec).written) woken.push_back(w);
    };
    for (auto& entry : lanes_) {
        for (FrameList* list : {&entry.second.control, &entry.second.data})
            while (!list->empty()) fail(*list->pop());
    }
    lanes_.clear();
    rotation_.clear();
    rotationFrames_ = 0;
    while (!entry_.empty()) {
        std::shared_ptr<OutFrame> frame = std::move(entry_.front());
        entry_.pop_front();
        fail(*frame);
    }
    return woken;
}

}  // namespace qel::detail
