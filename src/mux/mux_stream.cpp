/*
 * Moves one stream's bytes between the session's shared core and the coroutines that read and
 * write them. Incoming payloads land in recv_ through pushReceived or pushSmall, reads drain it,
 * and consumed() turns the bytes read into window reports for the peer. Writes take turns through
 * writing_, are cut into frames in writeInTurn and wait while the peer's window is full. Memory
 * charges and window credit are held against the core and must go back to it. Waiters recheck the
 * stream's state after every wake, so code that changes it has to notify readEvent_ or
 * writeEvent_.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "mux/mux_driver.h"
#include "util/errors.h"

namespace qel {

namespace {

using Result = std::pair<std::size_t, std::error_code>;

Result failed(Errc e, std::size_t count = 0) { return {count, make_error_code(e)}; }

}  // namespace

// Members are initialised in declaration order, and window_ takes its settings through core_
// because the parameter has been moved from by then, so core_ must stay declared before window_.
MuxStream::MuxStream(MuxStreamKey, std::uint32_t id, std::shared_ptr<detail::MuxDriver> core)
    : id_(id),
      core_(std::move(core)),
      window_(core_->config().protocolVersion, static_cast<std::uint32_t>(core_->config().streamWindow),
              static_cast<std::uint32_t>(core_->config().streamWindowCap)) {}

MuxStream::~MuxStream() { giveCreditBack(); }

// Copies from the front chunk alone, so a read may return less than is buffered: with chunks of
// 100 and 50 bytes, a 120-byte buffer gets 100. Needs an unread chunk at recvHead_, which
// waitReceived() ensures by waiting for buffered_ > 0.
std::size_t MuxStream::takeReceived(std::span<std::uint8_t> into) {
    Chunk& chunk = recv_[recvHead_];
    const std::size_t n = std::min<std::size_t>(into.size(), chunk.size - chunk.offset);
    std::memcpy(into.data(), chunk.data.get() + chunk.offset, n);
    chunk.offset += static_cast<std::uint32_t>(n);
    buffered_ -= n;
    if (chunk.offset == chunk.size) popChunk();
    return n;
}

ByteStream::Held MuxStream::takeChunk() {
    Chunk& chunk = recv_[recvHead_];
    const std::size_t n = chunk.size - chunk.offset;
    // Ownership moves to the caller, so the bytes outlive the chunk entry that popChunk() removes,
    // and pushSmall() can no longer append to them.
    std::shared_ptr<std::uint8_t[]> data(std::move(chunk.data));
    Held held{data, std::span<std::uint8_t>(data.get() + chunk.offset, n)};
    chunk.offset = chunk.size;
    buffered_ -= n;
    popChunk();
    return held;
}

void MuxStream::popChunk() {
    Chunk& chunk = recv_[recvHead_];
    // Computed before the clear or erase below, which would leave the chunk reference dangling.
    // The charge goes by capacity, not by bytes held, to match what the push methods added.
    const std::size_t cost = chunk.capacity + kMuxChunkOverhead;
    chunk.data.reset();
    ++recvHead_;
    if (recvHead_ == recv_.size()) {
        recv_.clear();
        recvHead_ = 0;
        // An idle stream keeps no large bookkeeping behind.
        if (recv_.capacity() > 8) recv_.shrink_to_fit();
    } else if (recvHead_ >= 64 && recvHead_ * 2 >= recv_.size()) {
        // Spent entries stay until they fill at least half the vector, which keeps the cost of
        // moving the live ones low: at head 64 of 100 entries, 36 are moved.
        recv_.erase(recv_.begin(), recv_.begin() + static_cast<std::ptrdiff_t>(recvHead_));
        recvHead_ = 0;
    }
    charged_ -= cost;
    core_->releaseBudget(cost);
}

std::size_t MuxStream::pushReceived(std::unique_ptr<std::uint8_t[]> data, std::uint32_t size) {
    // Takes over the buffer as it is. Capacity equals size, so a small payload arriving next finds
    // no spare room here and starts a chunk of its own.
    recv_.push_back(Chunk{std::move(data), size, 0, size});
    buffered_ += size;
    window_.received(size);
    const std::size_t cost = size + kMuxChunkOverhead;
    charged_ += cost;
    readEvent_.notifyAll();
    return cost;
}

// Packs small payloads together so that each does not cost an allocation and its overhead. The
// result is the newly charged amount, 0 when the bytes fit into a chunk whose whole capacity was
// charged before.
std::size_t MuxStream::pushSmall(ByteSpan payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    buffered_ += size;
    window_.received(size);
    readEvent_.notifyAll();
    if (recvHead_ < recv_.size()) {
        Chunk& last = recv_.back();
        // With capacity 2048 and size 2000, a payload of 40 bytes is appended, while one of 60
        // opens a new chunk. Appending is possible even when part of the chunk has been read, as
        // only offset moves then.
        if (last.capacity - last.size >= size) {
            std::memcpy(last.data.get() + last.size, payload.data(), size);
            last.size += size;
            return 0;
        }
    }
    const auto capacity = static_cast<std::uint32_t>(std::max<std::size_t>(kMuxSmallChunk, size));
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    std::memcpy(data.get(), payload.data(), size);
    recv_.push_back(Chunk{std::move(data), size, 0, capacity});
    const std::size_t cost = capacity + kMuxChunkOverhead;
    charged_ += cost;
    return cost;
}

void MuxStream::limitToReportedWindow() { window_.limitToReportedWindow(); }

// takeCredit() zeroes the holding, so the destructor running after a close gives nothing back
// twice.
void MuxStream::giveCreditBack() {
    if (window_.credit() == 0) return;
    core_->giveCredit(window_.takeCredit());
}

void MuxStream::dropReceived() {
    // Saved first because charged_ is reset before the release; a second call then finds 0 and
    // releases nothing.
    const std::size_t released = charged_;
    recv_.clear();
    recv_.shrink_to_fit();
    recvHead_ = 0;
    buffered_ = 0;
    charged_ = 0;
    if (released > 0) core_->releaseBudget(released);
}

// The session's side of closing: unlike close(), it queues no close frame and does not ask the
// core to forget the stream.
void MuxStream::closeBySession() {
    if (closed_) return;
    closed_ = true;
    dropReceived();
    giveCreditBack();
    readEvent_.notifyAll();
    writeEvent_.notifyAll();
}

// The order of the checks matters: buffered bytes are delivered before an end of stream, a session
// error or a timeout is reported. A local close comes through at once, since dropReceived() has
// set buffered_ to 0.
asio::awaitable<std::error_code> MuxStream::waitReceived() {
    for (;;) {
        if (buffered_ > 0) co_return std::error_code{};
        if (closed_) co_return make_error_code(Errc::closed);
        if (peerClosed_) co_return make_error_code(Errc::endOfStream);
        if (auto ec = core_->receiveError()) co_return ec;
        if (deadlinePassed(deadline_)) co_return make_error_code(Errc::timeout);
        co_await readEvent_.wait(deadline_);
    }
}

// Runs after each successful read, once buffered_ has been lowered, because what is left queued
// tells the window whether the reader keeps up. The clock, round trip and session window are
// fetched only if growth is possible.
void MuxStream::consumed(std::size_t n) {
    detail::MuxRead read{n, buffered_, core_->adaptiveWindows() && !closed_};
    if (read.mayGrow) {
        read.now = Clock::now();
        read.roundTrip = core_->roundTripTime();
        read.sessionWindow = core_->grownWindow();
    }
    const std::int64_t wanted = window_.read(read);
    const std::int64_t granted = wanted > 0 ? core_->takeCredit(wanted) : 0;
    // Called even with nothing granted, since a plain report may be due: with a window of 1000,
    // one goes out once 500 bytes have been read since the last.
    const std::optional<WindowUpdatePayload> update = window_.report(granted);
    if (granted > 0) core_->noteGrownWindow(window_.window());
    if (!update) return;
    auto frame = detail::makeWindowUpdateFrame(core_->config().protocolVersion, id_, *update);
    // The peer is held to this report only once it is written. The reader
    // does not wait for that: the report waits in the writer's queue (or in
    // line for room in it) and fails only with the session, which then sends
    // nothing more anyway.
    window_.reportQueued(frame, *update);
    core_->queueWithoutWaiting(std::move(frame), std::nullopt);
}

asio::awaitable<Result> MuxStream::read(std::span<std::uint8_t> into) {
    if (into.empty()) co_return Result{0, {}};
    // Keeps the stream alive while the coroutine is suspended, even if its other owners let go
    // meanwhile.
    auto self = shared_from_this();
    const std::error_code waited = co_await waitReceived();
    if (waited) co_return Result{0, waited};
    const std::size_t n = takeReceived(into);
    consumed(n);
    co_return Result{n, {}};
}

asio::awaitable<std::pair<ByteStream::Held, std::error_code>> MuxStream::readHeld() {
    auto self = shared_from_this();
    const std::error_code waited = co_await waitReceived();
    if (waited) co_return std::pair{Held{}, waited};
    Held held = takeChunk();
    consumed(held.bytes.size());
    co_return std::pair{std::move(held), std::error_code{}};
}

asio::awaitable<std::error_code> MuxStream::write(std::span<const std::uint8_t> bytes) {
    const Result result = co_await writeCounted(bytes);
    co_return result.second;
}

asio::awaitable<std::error_code> MuxStream::writeGathered(std::span<const std::span<const std::uint8_t>> parts) {
    const Result result = co_await writeParts(parts);
    co_return result.second;
}

asio::awaitable<Result> MuxStream::writeCounted(std::span<const std::uint8_t> bytes) {
    const ByteSpan parts[1] = {bytes};
    co_return co_await writeParts(parts);
}

// The parts are views, so the caller's bytes must stay valid until this returns. An empty write
// succeeds without waiting, even on a closed stream.
asio::awaitable<Result> MuxStream::writeParts(std::span<const ByteSpan> parts) {
    std::size_t total = 0;
    for (ByteSpan part : parts) total += part.size();
    if (total == 0) co_return Result{0, {}};
    auto self = shared_from_this();
    if (sendingEnded()) co_return failed(Errc::closed);
    // One write at a time, so that the frames of two writes never interleave.
    while (writing_) {
        if (sendingEnded()) co_return failed(Errc::closed);
        if (deadlinePassed(deadline_)) co_return failed(Errc::timeout);
        co_await writeEvent_.wait(deadline_);
    }
    writing_ = true;
    const Result result = co_await writeInTurn(parts, total);
    writing_ = false;
    // Wakes the writes waiting for their turn; the first to resume sets writing_ and the others
    // wait again.
    writeEvent_.notifyAll();
    co_return result;
}

asio::awaitable<Result> MuxStream::writeInTurn(std::span<const ByteSpan> parts, std::size_t total) {
    const MuxConfig& config = core_->config();
    const auto frameLimit = static_cast<std::size_t>(config.frameLimit);
    std::size_t done = 0;
    // Where the next frame's payload starts: part `at`, byte `offset` of it.
    std::size_t at = 0, offset = 0;
    std::vector<ByteSpan> pieces;  // the parts of a frame that spans several
    // Steps over used-up and empty parts. It has no end check, so it may run only while bytes
    // remain to be sent.
    auto skipSpent = [&] {
        while (offset == parts[at].size()) {
            ++at;
            offset = 0;
        }
    };
    for (;;) {
        if (sendingEnded()) co_return failed(Errc::closed, done);
        // Both counts wrap at 2^32 and the subtraction wraps with them: sent 5 and consumed
        // 4294967291 give 10 in flight. A negative result means that the peer's count is ahead of
        // ours.
        const auto inflight = static_cast<std::int32_t>(sentCount_ - peerConsumed_);
        if (inflight < 0) co_return failed(Errc::consumedMoreThanSent);
        const std::int64_t room = config.protocolVersion == 1
                                      ? std::int64_t{INT32_MAX}
                                      : std::int64_t{static_cast<std::int32_t>(peerWindow_)} - inflight;
        if (room > 0) {
            // With a peer window of 1000, 300 in flight, 2000 bytes left and a frame limit of 256,
            // take is 700 and goes out as frames of 256, 256 and 188.
            std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(room), total - done));
            while (take > 0) {
                const std::size_t n = std::min(take, frameLimit);
                skipSpent();
                std::shared_ptr<detail::OutFrame> frame;
                if (parts[at].size() - offset >= n) {
                    frame = detail::makeFrame(config.protocolVersion, MuxCommand::StreamData, id_,
                                              parts[at].subspan(offset, n));
                    offset += n;
                } else {
                    // The frame only views this vector, so it may be refilled only after the
                    // submit of the previous frame has returned.
                    pieces.clear();
                    for (std::size_t left = n; left > 0;) {
                        skipSpent();
                        const std::size_t m = std::min(left, parts[at].size() - offset);
                        pieces.push_back(parts[at].subspan(offset, m));
                        offset += m;
                        left -= m;
                    }
                    frame = detail::makeGatheredFrame(config.protocolVersion, id_, pieces, n);
                }
                // Counted before the submit suspends, as the peer could otherwise report these
                // bytes consumed before they count as sent.
                sentCount_ += static_cast<std::uint32_t>(n);
                const std::error_code ec = co_await core_->submit(frame, writeEvent_, deadline_, this);
                if (ec) {
                    // Bytes of a frame that never joined the queue never leave.
                    if (!frame->entered) sentCount_ -= static_cast<std::uint32_t>(n);
                    co_return Result{done, ec};
                }
                done += n;
                take -= n;
            }
            if (done == total) co_return Result{done, {}};
            continue;
        }
        if (auto ec = core_->writeError()) co_return Result{done, ec};
        if (deadlinePassed(deadline_)) co_return failed(Errc::timeout, done);
        co_await writeEvent_.wait(deadline_);
    }
}

std::size_t MuxStream::preferredWriteLimit() const {
    // What the transport takes at once without holding other streams' frames
    // long behind it, and the peer's next report.
    const std::size_t transport = core_->transportWriteLimit();
    const std::uint32_t half = peerWindow_ / 2;
    if (!peerReported_ || half == 0) return transport;
    const std::uint32_t ahead = sentCount_ - peerConsumed_;
    // The distance to the next half-window mark, where the peer's report is expected: with a
    // window of 1000 and 700 ahead, half is 500, 700 % 500 is 200 and the result is 300. A
    // transport limit of 0 means none.
    const std::size_t report = half - ahead % half;
    return transport > 0 ? std::min(transport, report) : report;
}

void MuxStream::setDeadline(Deadline when) {
    // Waiters sleep until the old deadline, so they are woken to check the new one.
    deadline_ = when;
    readEvent_.notifyAll();
    writeEvent_.notifyAll();
}

std::error_code MuxStream::close() {
    // Keeps the object alive to the end of the call, whatever forgetStream() lets go of.
    auto self = shared_from_this();
    if (closed_) {
        core_->forgetStream(*this);
        return make_error_code(Errc::closed);
    }
    closed_ = true;
    dropReceived();
    giveCreditBack();
    readEvent_.notifyAll();
    writeEvent_.notifyAll();
    // After closeWrite() the close frame has already been queued, so a second is not sent.
    const std::error_code ec = writeClosed_ ? std::error_code{} : core_->queueStreamClose(id_);
    core_->forgetStream(*this);
    return ec;
}

// Ends sending only: received bytes stay buffered and can still be read.
std::error_code MuxStream::closeWrite() {
    if (sendingEnded()) return make_error_code(Errc::closed);
    writeClosed_ = true;
    writeEvent_.notifyAll();  // a write waiting for the window or its turn fails as closed
    return core_->queueStreamClose(id_);
}

}  // namespace qel
