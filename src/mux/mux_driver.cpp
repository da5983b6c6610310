/*
 * Runs one multiplexed session over a byte stream. A receive loop reads frames and applies them to
 * the streams in a shared table, a writer loop sends what submit() and queueWithoutWaiting() put
 * in one queue, and with keep-alive on two timer loops send pings and check for silence. Received
 * data is charged to receiveBudget_, and reading pauses while that is spent. close() sets closed_
 * and wakes the waiters, so code that resumes from a wait has to look at closed_ again. Nothing
 * here takes a lock: calls must not run in parallel with the loops.
 */
#include "mux/mux_driver.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstring>

#include "util/errors.h"

namespace qel::detail {

namespace {

std::error_code closedError() { return make_error_code(Errc::closed); }

}  // namespace

// nextId_ holds the last id used, since open() adds 2 before taking one: a client opens 3, 5, 7
// and a server 2, 4, 6, so the two series cannot meet.
MuxDriver::MuxDriver(asio::any_io_executor executor, MuxRole role, std::shared_ptr<ByteStream> transport,
                     const MuxConfig& config)
    : executor_(std::move(executor)),
      io_(std::move(transport)),
      config_(config),
      keepAlive_(config.pingInterval, config.idleTimeout, Clock::now()),
      nextId_(role == MuxRole::client ? 1u : 0u),
      receiveBudget_(config.sessionBudget) {
    // Without adaptive windows the pool pointer stays null, which turns takeCredit() and
    // giveCredit() into no-ops.
    if (adaptiveWindows()) creditPool_ = config_.credit ? config_.credit : processMuxCredit();
}

// Separate from the constructor because shared_from_this() needs a shared_ptr that already owns
// the driver. Call it once: a second call would put a second reader and writer on the same
// transport.
void MuxDriver::start() {
    auto self = shared_from_this();
    asio::co_spawn(executor_, receiveLoop(self), asio::detached);
    asio::co_spawn(executor_, writerLoop(self), asio::detached);
    if (config_.keepAlive) {
        asio::co_spawn(executor_, pingLoop(self), asio::detached);
        asio::co_spawn(executor_, idleLoop(self), asio::detached);
    }
}

// ---- Session operations ----

asio::awaitable<std::expected<std::shared_ptr<MuxStream>, std::error_code>> MuxDriver::open() {
    auto self = shared_from_this();
    if (closed_) co_return std::unexpected(closedError());
    if (idsExhausted_) co_return std::unexpected(make_error_code(Errc::idsExhausted));
    const std::uint32_t id = nextId_ + 2;
    // The unsigned sum wraps when the series is used up: after 4294967295, adding 2 gives 1.
    if (id < nextId_) {
        idsExhausted_ = true;
        co_return std::unexpected(make_error_code(Errc::idsExhausted));
    }
    nextId_ = id;
    // Only a peer that opens ids of this side's series can have taken it.
    if (streams_.contains(id)) co_return std::unexpected(make_error_code(Errc::protocol));
    auto stream = std::make_shared<MuxStream>(MuxStreamKey{}, id, self);
    // Entered in the table before the StreamOpen goes out, so that frames the peer sends in reply
    // find their stream.
    streams_.emplace(id, stream);

    auto frame = makeFrame(config_.protocolVersion, MuxCommand::StreamOpen, id);
    const Deadline deadline = Clock::now() + kMuxOpenCloseTimeout;
    AsyncEvent written;
    std::error_code ec = co_await submit(frame, written, deadline, nullptr);
    // The session may have closed or failed while submit() was suspended, so a written frame alone
    // does not make the open a success.
    if (!ec) ec = closed_ ? closedError() : writeError_ ? writeError_ : readError_;
    if (ec) {
        removeOpened(id, stream);
        co_return std::unexpected(ec);
    }
    co_return stream;
}

void MuxDriver::removeOpened(std::uint32_t id, const std::shared_ptr<MuxStream>& stream) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second == stream) {
        streams_.erase(it);
        streamsEvent_.notifyAll();
    }
    stream->closeBySession();
}

// Resumes on every removal from the table and looks again, so it returns only when the last stream
// has left or the session is closed.
asio::awaitable<void> MuxDriver::streamsEnded() {
    auto self = shared_from_this();
    while (!closed_ && !streams_.empty()) co_await streamsEvent_.wait(std::nullopt);
}

asio::awaitable<std::expected<std::shared_ptr<MuxStream>, std::error_code>> MuxDriver::accept() {
    auto self = shared_from_this();
    for (;;) {
        if (closed_) co_return std::unexpected(closedError());
        // Looked at before the receive error, so streams that arrived ahead of a failure are still
        // handed out.
        if (!acceptQueue_.empty()) {
            std::shared_ptr<MuxStream> stream = std::move(acceptQueue_.front());
            acceptQueue_.pop_front();
            // The receive loop may be suspended on a full queue; this lets it go on.
            acceptRoomEvent_.notifyAll();
            co_return stream;
        }
        if (auto ec = receiveError()) co_return std::unexpected(ec);
        co_await acceptEvent_.wait(std::nullopt);
    }
}

// Only the first call does the work and returns the transport's result; later calls get
// Errc::closed. closed_ is set first, so that whatever the steps below set off already sees a
// closed session.
std::error_code MuxDriver::close() {
    if (closed_) return closedError();
    auto self = shared_from_this();
    closed_ = true;
    closedSignal_.fire();
    // Moved out before the walk, so that a stream calling forgetStream() meanwhile cannot erase
    // from the map being iterated.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& entry : streams) entry.second->closeBySession();
    acceptQueue_.clear();
    const std::error_code result = io_->close();
    failQueued(writeError_ ? writeError_ : closedError());
    // Apart from submit(), the waits on these events have no deadline, so a waiter left out here
    // would stay suspended for good.
    writerEvent_.notifyAll();
    wakeRoomWaiters();
    acceptEvent_.notifyAll();
    acceptRoomEvent_.notifyAll();
    budgetEvent_.notifyAll();
    streamsEvent_.notifyAll();
    return result;
}

// ---- Services for streams ----

void MuxDriver::releaseBudget(std::size_t bytes) {
    // The budget can be below zero, and reading resumes only once it is positive again: at -964,
    // releasing 900 leaves -64 and wakes nobody.
    receiveBudget_ += static_cast<std::int64_t>(bytes);
    if (receiveBudget_ > 0) budgetEvent_.notifyAll();
}

std::int64_t MuxDriver::takeCredit(std::int64_t wanted) {
    if (!creditPool_ || closed_) return 0;
    const std::int64_t granted = creditPool_->take(wanted);
    if (granted == 0) return 0;
    credit_ += granted;
    // The peer may send this much more once the window grows, so the session budget grows by the
    // same amount; this can also resume a paused receive loop.
    releaseBudget(static_cast<std::size_t>(granted));
    if (config_.budgetChanged) config_.budgetChanged(config_.sessionBudget + credit_);
    return granted;
}

// Works after close() too, unlike takeCredit(), since a shared pool outlives the session and needs
// its bytes back. The budget only shrinks here, possibly below zero, so there is nobody to wake.
void MuxDriver::giveCredit(std::int64_t bytes) {
    if (!creditPool_ || bytes <= 0) return;
    creditPool_->give(bytes);
    credit_ -= bytes;
    receiveBudget_ -= bytes;
    if (config_.budgetChanged) config_.budgetChanged(config_.sessionBudget + credit_);
}

// Compares the object and not just the id: once a stream has left the table, the peer can open a
// new one under the same id, and that entry must stay.
void MuxDriver::forgetStream(const MuxStream& stream) {
    auto it = streams_.find(stream.id_);
    if (it != streams_.end() && it->second.get() == &stream) {
        streams_.erase(it);
        streamsEvent_.notifyAll();
    }
}

// The queue knows its waiters only as MuxWaker pointers. submit() registers the address of an
// AsyncEvent, which is what makes these casts valid; a waiter of another type would break them.
void MuxDriver::wake(const MuxQueueWakes& wakes, AsyncEvent& writer) {
    if (wakes.writer) writer.notifyAll();
    if (wakes.room) static_cast<AsyncEvent*>(wakes.room)->notifyAll();
    if (wakes.written) static_cast<AsyncEvent*>(wakes.written)->notifyAll();
}

void MuxDriver::wakeRoomWaiters() {
    for (MuxWaker waiter : queue_.roomWaiters()) static_cast<AsyncEvent*>(waiter)->notifyAll();
}

void MuxDriver::failQueued(std::error_code ec) {
    for (MuxWaker waiter : queue_.failAll(ec)) static_cast<AsyncEvent*>(waiter)->notifyAll();
}

// A closed session reports closed even after a write error. `dataOf` is null for control frames,
// which may still go out after a stream has stopped sending, as its StreamClose has to.
std::error_code MuxDriver::refusal(const MuxStream* dataOf) const {
    if (closed_) return closedError();
    if (writeError_) return writeError_;
    if (dataOf && dataOf->sendingEnded()) return closedError();
    return {};
}

std::error_code MuxDriver::queueStreamClose(std::uint32_t streamId) {
    return queueWithoutWaiting(makeFrame(config_.protocolVersion, MuxCommand::StreamClose, streamId),
                               Clock::now() + kMuxOpenCloseTimeout);
}

// For callers that cannot suspend. An empty result means the frame was taken over, not that it was
// written: when the queue has no room, a detached coroutine does the waiting, and a later failure
// there is reported to nobody.
std::error_code MuxDriver::queueWithoutWaiting(std::shared_ptr<OutFrame> frame, Deadline deadline) {
    if (const std::error_code ec = refusal(nullptr)) {
        MuxWriterQueue::refuse(*frame, ec);
        return ec;
    }
    MuxQueueWakes wakes;
    if (queue_.tryEnqueue(frame, wakes)) {
        wake(wakes, writerEvent_);
        return {};
    }
    asio::co_spawn(executor_, submitDetached(shared_from_this(), std::move(frame), deadline), asio::detached);
    return {};
}

asio::awaitable<void> MuxDriver::submitDetached(std::shared_ptr<MuxDriver> self, std::shared_ptr<OutFrame> frame,
                                                Deadline deadline) {
    // The queue keeps this event's address while the frame is pending, so it lives in the
    // coroutine frame, which lasts until submit() returns.
    AsyncEvent written;
    co_await self->submit(frame, written, deadline, nullptr);
}

// The queue decides each step and this loop only waits: after every wake it passes in the current
// refusal and whether the deadline has passed, then asks again. `deadline` is a reference, so a
// value changed during a wait counts from the next round.
asio::awaitable<std::error_code> MuxDriver::submit(const std::shared_ptr<OutFrame>& frame, AsyncEvent& wake,
                                                   const Deadline& deadline, const MuxStream* dataOf) {
    MuxSubmission submission{frame, &wake};
    for (;;) {
        const MuxSubmitStep step = queue_.submit(submission, refusal(dataOf), deadlinePassed(deadline));
        // Qualified because the parameter `wake` hides the member function.
        MuxDriver::wake(step.wakes, writerEvent_);
        if (step.kind == MuxSubmitStep::Kind::done) co_return step.ec;
        // Waits on `wake`, which the stream's deadline changes and close notify
        // too; a frame being written is waited for without the deadline.
        const Deadline until = step.kind == MuxSubmitStep::Kind::waitInFlight ? Deadline{} : deadline;
        co_await wake.wait(until);
    }
}

// ---- Tasks ----

asio::awaitable<void> MuxDriver::writerLoop(std::shared_ptr<MuxDriver> self) { co_await self->write(); }

// The one place here that writes to the transport, one frame at a time, so the bytes of two frames
// cannot mix.
asio::awaitable<void> MuxDriver::write() {
    for (;;) {
        if (closed_ || writeError_) co_return;
        if (!queue_.hasFrames()) {
            co_await writerEvent_.wait(std::nullopt);
            continue;
        }
        MuxQueueWakes taken;
        std::shared_ptr<OutFrame> frame = queue_.takeNext(taken);
        // Done before the write, so that a submitter waiting for room need not sit through a slow
        // transport.
        wake(taken, writerEvent_);
        std::error_code ec;
        if (!frame->parts.empty()) {
            // A payload in several parts: header and parts go down as they are.
            ec = co_await io_->writeHeaded(frame->header, frame->parts);
        } else {
            const std::array<ByteSpan, 2> parts{ByteSpan(frame->header), frame->payload};
            // An empty payload is left out, so a bare header such as that of a StreamClose goes
            // down as a single piece.
            const std::span<const ByteSpan> pieces(parts.data(), frame->payload.empty() ? 1 : 2);
            ec = co_await io_->writeGathered(pieces);
        }
        if (!ec) {
            wake(MuxWriterQueue::finish(*frame, {}), writerEvent_);
            continue;
        }
        // close() shuts the transport under a pending write, so this failure is the session's own
        // doing: it is reported as closed and not recorded in writeError_.
        if (closed_) {
            wake(MuxWriterQueue::finish(*frame, closedError()), writerEvent_);
            co_return;
        }
        // The first write error ends the writer; every frame waiting or
        // submitted later fails with it.
        writeError_ = ec;
        wake(MuxWriterQueue::finish(*frame, ec), writerEvent_);
        failQueued(ec);
        // A stream waiting for the peer's window has no frame queued, so failQueued() does not
        // reach it.
        for (auto& entry : streams_) entry.second->writeEvent_.notifyAll();
        wakeRoomWaiters();
        co_return;
    }
}

asio::awaitable<void> MuxDriver::receiveLoop(std::shared_ptr<MuxDriver> self) { co_await self->receive(); }

// Keeps the first error of a slot. The receive loop ends after this call, so accept() and blocked
// readers are woken now to find the error instead of waiting for frames that will not come.
void MuxDriver::recordReceiveFailure(std::error_code& slot, std::error_code ec) {
    if (!slot) slot = ec;
    acceptEvent_.notifyAll();
    for (auto& entry : streams_) entry.second->readEvent_.notifyAll();
}

asio::awaitable<void> MuxDriver::receive() {
    MuxFrameReader reader(config_.protocolVersion);
    for (;;) {
        // Reading pauses while the budget is spent. Each read goes straight
        // into the reader's buffer for the rest of the header or payload being
        // read (a large payload's is the buffer its stream keeps), so the pause
        // falls between frames, and no byte past a header is read before the
        // header has been checked (after a protocol error nothing more is read).
        while (receiveBudget_ <= 0 && !closed_) co_await budgetEvent_.wait(std::nullopt);
        if (closed_) co_return;
        const auto [n, ec] = co_await io_->read(reader.space());
        // close() may have run during the read; an error it caused is not recorded as a read
        // failure.
        if (closed_) co_return;
        if (ec) {
            recordReceiveFailure(readError_, ec);
            co_return;
        }
        reader.filled(n);
        for (;;) {
            if (closed_) co_return;
            // An error here is a protocol violation and ends the loop, an empty optional means
            // more bytes are needed, and otherwise there is a frame to handle.
            auto next = reader.next();
            if (!next) {
                keepAlive_.frameArrived();
                recordReceiveFailure(protocolError_, next.error());
                co_return;
            }
            if (!*next) break;
            keepAlive_.frameArrived();
            MuxFrame& frame = **next;
            if (static_cast<MuxCommand>(frame.header.command) != MuxCommand::StreamOpen) {
                applyFrame(frame);
                continue;
            }
            const std::uint32_t id = frame.header.streamId;
            if (streams_.contains(id)) continue;
            auto stream = std::make_shared<MuxStream>(MuxStreamKey{}, id, shared_from_this());
            // Entered before the wait below, so that close() finds and ends the stream if it runs
            // meanwhile.
            streams_.emplace(id, stream);
            // With 1024 streams not yet accepted, reading stops for the whole session, data and
            // window reports of other streams included, until accept() takes one.
            while (acceptQueue_.size() >= kMuxAcceptQueueLimit && !closed_)
                co_await acceptRoomEvent_.wait(std::nullopt);
            if (closed_) co_return;
            acceptQueue_.push_back(std::move(stream));
            acceptEvent_.notifyAll();
        }
        // A header counts as arrived once it is whole, before its payload.
        if (reader.inPayload()) keepAlive_.frameArrived();
    }
}

// Does not suspend, so a frame is applied in one go. Frames for ids missing from the table are
// dropped without an error, because a stream can end here while the peer's frames are still on
// their way.
void MuxDriver::applyFrame(MuxFrame& frame) {
    const std::uint32_t id = frame.header.streamId;
    const std::uint16_t length = frame.header.length;
    switch (static_cast<MuxCommand>(frame.header.command)) {
    case MuxCommand::StreamOpen:  // waits on the accept queue: receive() takes it
    case MuxCommand::NoOp:
        return;
    case MuxCommand::StreamClose: {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        // The entry stays in the table; the flag makes later StreamData for it be dropped.
        it->second->peerClosed_ = true;
        it->second->peerClosedSignal_.fire();
        it->second->readEvent_.notifyAll();
        return;
    }
    case MuxCommand::StreamData: {
        if (length == 0) return;
        auto it = streams_.find(id);
        if (it == streams_.end() || it->second->peerClosed_) return;  // dropped; the budget is not touched
        MuxStream& stream = *it->second;
        if (!stream.window_.withinReportedWindow(length)) {
            // Past the window it was told: the stream ends here, its data dropped.
            std::shared_ptr<MuxStream> overrun = it->second;
            // `overrun` keeps the stream alive through close(), even if the table's entry, which
            // `stream` refers to, is erased on the way.
            overrun->close();
            return;
        }
        // Small payloads join their stream's last chunk; a large one becomes a
        // chunk of its own: the buffer the reader gathered it in (or, fed from
        // a buffer of the caller's, a copy of the bytes that lay whole in it).
        std::size_t cost = 0;
        if (length <= kMuxSmallPayload) {
            cost = stream.pushSmall(frame.payload);
        } else {
            std::unique_ptr<std::uint8_t[]> data = std::move(frame.gathered);
            if (!data) {
                data = std::make_unique_for_overwrite<std::uint8_t[]>(length);
                std::memcpy(data.get(), frame.payload.data(), length);
            }
            cost = stream.pushReceived(std::move(data), length);
        }
        // Charged by what the chunk costs, not by payload length, and only after the frame was
        // read, so the budget can go negative: with 100 left, a cost of 1064 leaves -964, and the
        // receive loop pauses before its next read.
        receiveBudget_ -= static_cast<std::int64_t>(cost);
        return;
    }
    case MuxCommand::WindowUpdate: {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        const WindowUpdatePayload update = decodeWindowUpdate(frame.payload.first<kWindowUpdateSize>());
        // Each report replaces the one before it and is not added to it. The writer is woken
        // whatever the new values are, so it has to check the window again.
        it->second->peerConsumed_ = update.consumed;
        it->second->peerWindow_ = update.window;
        it->second->peerReported_ = true;
        it->second->writeEvent_.notifyAll();
        return;
    }
    }
}

asio::awaitable<void> MuxDriver::pingLoop(std::shared_ptr<MuxDriver> self) {
    for (;;) {
        const Deadline wakeAt = self->keepAlive_.pingDue();
        const bool closed = co_await self->closedSignal_.wait(wakeAt);
        if (closed) co_return;
        const Deadline giveUp = self->keepAlive_.pingSent();
        auto frame = makeFrame(self->config_.protocolVersion, MuxCommand::NoOp, 0);
        AsyncEvent written;
        // Waits until the ping is written or given up before the next one is planned, so pings do
        // not pile up behind a slow transport. The result is not needed: the writer records a
        // transport failure itself.
        co_await self->submit(frame, written, giveUp, nullptr);
    }
}

asio::awaitable<void> MuxDriver::idleLoop(std::shared_ptr<MuxDriver> self) {
    for (;;) {
        const Deadline wakeAt = self->keepAlive_.checkDue();
        const bool closed = co_await self->closedSignal_.wait(wakeAt);
        if (closed) co_return;
        // Tells the check whether this side has paused reading, since silence from the peer then
        // proves nothing about it.
        if (self->keepAlive_.idleCheck(self->receiveBudget_ <= 0)) {
            // Set before close(), so that whoever close() wakes can already tell an idle timeout
            // from an ordinary close.
            self->closedIdle_ = true;
            self->close();
            co_return;
        }
    }
}

}  // namespace qel::detail
