/*
 * Moves bytes between two ends through a pair of shared channels, each the outgoing side of one
 * end and the incoming side of the other. Writers append a chunk and notify; a reader takes what
 * is queued or waits on the channel's event. Whatever could change a waiting reader's outcome must
 * notify that event too.
 */
#include "util/memory_pipe.h"

#include <algorithm>

#include "util/errors.h"

namespace qel {

asio::awaitable<std::pair<std::size_t, std::error_code>> MemoryPipeEnd::read(std::span<std::uint8_t> into) {
    auto in = in_;  // the end may be closed while we wait
    for (;;) {
        if (!in->chunks.empty()) {
            std::size_t got = 0;
            // Crosses chunk borders: with chunks of 3 and 5 bytes and room for 4, it takes 3,
            // drops the first chunk, takes 1 and leaves offset at 1.
            while (got < into.size() && !in->chunks.empty()) {
                const Bytes& front = in->chunks.front();
                std::size_t n = std::min(into.size() - got, front.size() - in->offset);
                std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(in->offset), n, into.begin() + static_cast<std::ptrdiff_t>(got));
                got += n;
                in->offset += n;
                if (in->offset == front.size()) {
                    in->chunks.pop_front();
                    in->offset = 0;
                }
            }
            co_return std::pair{got, std::error_code{}};
        }
        // Tested only once the queue is empty, so bytes already received are delivered before a
        // close, end of stream or timeout is reported.
        if (closed_) co_return std::pair{std::size_t{0}, make_error_code(Errc::closed)};
        if (in->writerClosed) co_return std::pair{std::size_t{0}, make_error_code(Errc::endOfStream)};
        if (deadlinePassed(deadline_)) co_return std::pair{std::size_t{0}, make_error_code(Errc::timeout)};
        // The result is not needed: the loop tests every condition again.
        co_await in->changed.wait(deadline_);
    }
}

asio::awaitable<std::error_code> MemoryPipeEnd::write(std::span<const std::uint8_t> bytes) {
    // Counts refused writes as well.
    ++writeCalls_;
    if (closed_) co_return make_error_code(Errc::closed);
    if (out_->writerClosed) co_return make_error_code(Errc::closed);
    if (deadlinePassed(deadline_)) co_return make_error_code(Errc::timeout);
    // An empty chunk would make read() return 0 bytes without an error.
    if (!bytes.empty()) out_->chunks.emplace_back(bytes.begin(), bytes.end());
    out_->changed.notifyAll();
    co_return std::error_code{};
}

void MemoryPipeEnd::setDeadline(Deadline when) {
    deadline_ = when;
    // A waiting read still holds the old deadline; waking it makes it wait again with the new one.
    in_->changed.notifyAll();
}

std::error_code MemoryPipeEnd::close() {
    if (closed_) return make_error_code(Errc::closed);
    closed_ = true;
    out_->writerClosed = true;
    // Wakes the peer's reader, which sees the end of the stream once it has drained the queue; the
    // next line wakes this end's own.
    out_->changed.notifyAll();
    in_->changed.notifyAll();
    return {};
}

void MemoryPipeEnd::injectIncoming(ByteSpan bytes) {
    if (!bytes.empty()) in_->chunks.emplace_back(bytes.begin(), bytes.end());
    in_->changed.notifyAll();
}

void MemoryPipeEnd::injectEndOfStream() {
    in_->writerClosed = true;
    in_->changed.notifyAll();
}

std::pair<std::unique_ptr<MemoryPipeEnd>, std::unique_ptr<MemoryPipeEnd>> makeMemoryPipe() {
    auto ab = std::make_shared<MemoryPipeEnd::Channel>();
    auto ba = std::make_shared<MemoryPipeEnd::Channel>();
    // Crossed over: the first end reads ba and writes ab, the second the reverse.
    return {std::make_unique<MemoryPipeEnd>(ba, ab), std::make_unique<MemoryPipeEnd>(ab, ba)};
}

}  // namespace qel
