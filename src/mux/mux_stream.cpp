#include <algorithm>
#include <cstring>
#include <vector>

#include "mux/mux_core.h"
#include "util/errors.h"

namespace qel {

namespace {

using Result = std::pair<std::size_t, std::error_code>;

Result failed(Errc e, std::size_t count = 0) { return {count, make_error_code(e)}; }

}  // namespace

MuxStream::MuxStream(MuxStreamKey, std::uint32_t id, std::shared_ptr<detail::MuxCore> core)
    : id_(id), core_(std::move(core)), window_(static_cast<std::uint32_t>(core_->config().streamWindow)) {}

MuxStream::~MuxStream() { giveCreditBack(); }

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
    std::shared_ptr<std::uint8_t[]> data(std::move(chunk.data));
    Held held{data, std::span<std::uint8_t>(data.get() + chunk.offset, n)};
    chunk.offset = chunk.size;
    buffered_ -= n;
    popChunk();
    return held;
}

void MuxStream::popChunk() {
    Chunk& chunk = recv_[recvHead_];
    const std::size_t cost = chunk.capacity + kMuxChunkOverhead;
    chunk.data.reset();
    ++recvHead_;
    if (recvHead_ == recv_.size()) {
        recv_.clear();
        recvHead_ = 0;
        // An idle stream keeps no large bookkeeping behind.
        if (recv_.capacity() > 8) recv_.shrink_to_fit();
    } else if (recvHead_ >= 64 && recvHead_ * 2 >= recv_.size()) {
        recv_.erase(recv_.begin(), recv_.begin() + static_cast<std::ptrdiff_t>(recvHead_));
        recvHead_ = 0;
    }
    charged_ -= cost;
    core_->releaseBudget(cost);
}

std::size_t MuxStream::pushReceived(std::unique_ptr<std::uint8_t[]> data, std::uint32_t size) {
    recv_.push_back(Chunk{std::move(data), size, 0, size});
    buffered_ += size;
    receivedCount_ += size;
    const std::size_t cost = size + kMuxChunkOverhead;
    charged_ += cost;
    readEvent_.notifyAll();
    return cost;
}

std::size_t MuxStream::pushSmall(ByteSpan payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    buffered_ += size;
    receivedCount_ += size;
    readEvent_.notifyAll();
    if (recvHead_ < recv_.size()) {
        Chunk& last = recv_.back();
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

bool MuxStream::withinReportedWindow(std::uint32_t incoming) {
    if (!windowLimited_) return true;
    takeWrittenReports();
    const std::uint32_t ahead = receivedCount_ - reportedConsumed_;
    return std::uint64_t{ahead} + incoming <= reportedWindow_;
}

void MuxStream::limitToReportedWindow() {
    if (core_->config().protocolVersion == 2) windowLimited_ = true;
}

void MuxStream::takeWrittenReports() {
    auto seen = unseenReports_.begin();
    for (; seen != unseenReports_.end() && seen->frame->state == detail::OutFrame::State::done; ++seen) {
        if (seen->frame->result) continue;  // never reached the peer
        reportedConsumed_ = seen->consumed;
        reportedWindow_ = seen->window;
    }
    unseenReports_.erase(unseenReports_.begin(), seen);
    if (unseenReports_.empty()) unseenReports_ = {};  // an idle stream keeps no frame behind
}

void MuxStream::startEpoch(Clock::time_point now) {
    epochStart_ = now;
    epochRead_ = readCount_;
    epochCaughtUp_ = buffered_ == 0;
}

bool MuxStream::growWindow() {
    const auto cap = static_cast<std::uint32_t>(core_->config().streamWindowCap);
    if (window_ >= cap) return false;
    const Clock::time_point now = Clock::now();
    if (buffered_ == 0) epochCaughtUp_ = true;
    if (epochStart_ == Clock::time_point{}) {
        // Until the peer's starting allowance has been read, this side's
        // window never held it back: measuring begins after it.
        if (readCount_ >= kMuxInitialPeerWindow) startEpoch(now);
        return false;
    }
    // A window-bound sender delivers a window per round trip, plus the time
    // a lost datagram holds back what follows it (about another round trip):
    // four round trips leave room for repairs.
    const Clock::duration span = kWindowGrowthRoundTrips * core_->roundTripTime();
    if (span <= Clock::duration::zero()) {  // no round trip known (yet)
        startEpoch(now);
        return false;
    }
    if (readCount_ - epochRead_ < window_) {
        if (now - epochStart_ > span) startEpoch(now);
        return false;
    }
    // A whole window read: within four round trips, by a reader that found
    // nothing left queued at least once (so the reader was not what held the
    // sender back), the window was.
    const bool windowBound = now - epochStart_ <= span && epochCaughtUp_;
    startEpoch(now);
    if (!windowBound) return false;
    const std::int64_t granted = core_->takeCredit(std::min<std::int64_t>(window_, cap - window_));
    if (granted == 0) return false;
    window_ += static_cast<std::uint32_t>(granted);
    credit_ += granted;
    return true;
}

void MuxStream::giveCreditBack() {
    if (credit_ == 0) return;
    core_->giveCredit(credit_);
    credit_ = 0;
}

void MuxStream::dropReceived() {
    const std::size_t released = charged_;
    recv_.clear();
    recv_.shrink_to_fit();
    recvHead_ = 0;
    buffered_ = 0;
    charged_ = 0;
    if (released > 0) core_->releaseBudget(released);
}

void MuxStream::closeBySession() {
    if (closed_) return;
    closed_ = true;
    dropReceived();
    giveCreditBack();
    readEvent_.notifyAll();
    writeEvent_.notifyAll();
}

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

asio::awaitable<std::error_code> MuxStream::consumed(std::size_t n) {
    readCount_ += static_cast<std::uint32_t>(n);
    unannounced_ += static_cast<std::uint32_t>(n);
    const int version = core_->config().protocolVersion;
    if (version != 2) co_return std::error_code{};
    // Announce the first bytes read and then every half window, so that a
    // sender whose reader keeps up is never stopped; a grown window at once.
    const bool grown = core_->adaptiveWindows() && !closed_ && growWindow();
    const bool announce = grown || unannounced_ >= window_ / 2 || readCount_ == static_cast<std::uint32_t>(n);
    if (!announce) co_return std::error_code{};
    unannounced_ = 0;
    auto frame = detail::makeWindowUpdateFrame(version, id_, {readCount_, window_});
    // The peer is held to this report only once it is written.
    unseenReports_.push_back({frame, readCount_, window_});
    const std::error_code ec = co_await core_->submit(frame, readEvent_, deadline_, nullptr);
    if (!frame->entered) {
        // Never queued, so never sent.
        std::erase_if(unseenReports_, [&](const UnseenReport& r) { return r.frame == frame; });
    }
    takeWrittenReports();
    co_return ec;
}

asio::awaitable<Result> MuxStream::read(std::span<std::uint8_t> into) {
    if (into.empty()) co_return Result{0, {}};
    auto self = shared_from_this();
    if (auto ec = co_await waitReceived()) co_return Result{0, ec};
    const std::size_t n = takeReceived(into);
    co_return Result{n, co_await consumed(n)};
}

asio::awaitable<std::pair<ByteStream::Held, std::error_code>> MuxStream::readHeld() {
    auto self = shared_from_this();
    if (auto ec = co_await waitReceived()) co_return std::pair{Held{}, ec};
    Held held = takeChunk();
    const std::error_code ec = co_await consumed(held.bytes.size());
    co_return std::pair{std::move(held), ec};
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
    auto skipSpent = [&] {
        while (offset == parts[at].size()) {
            ++at;
            offset = 0;
        }
    };
    for (;;) {
        if (sendingEnded()) co_return failed(Errc::closed, done);
        const auto inflight = static_cast<std::int32_t>(sentCount_ - peerConsumed_);
        if (inflight < 0) co_return failed(Errc::consumedMoreThanSent);
        const std::int64_t room = config.protocolVersion == 1
                                      ? std::int64_t{INT32_MAX}
                                      : std::int64_t{static_cast<std::int32_t>(peerWindow_)} - inflight;
        if (room > 0) {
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
    const std::size_t report = half - ahead % half;
    return transport > 0 ? std::min(transport, report) : report;
}

void MuxStream::setDeadline(Deadline when) {
    deadline_ = when;
    readEvent_.notifyAll();
    writeEvent_.notifyAll();
}

std::error_code MuxStream::close() {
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
    const std::error_code ec = writeClosed_ ? std::error_code{} : core_->queueStreamClose(id_);
    core_->forgetStream(*this);
    return ec;
}

std::error_code MuxStream::closeWrite() {
    if (sendingEnded()) return make_error_code(Errc::closed);
    writeClosed_ = true;
    writeEvent_.notifyAll();  // a write waiting for the window or its turn fails as closed
    return core_->queueStreamClose(id_);
}

}  // namespace qel
