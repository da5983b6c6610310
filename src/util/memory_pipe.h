// An in-memory ByteStream pair for tests: what one end writes, the other reads.
// Writes never wait (unbounded); deadlines, close and end of stream behave as on
// a real transport. Counts write calls so tests can check "one write per frame".
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include "util/async_event.h"
#include "util/byte_stream.h"
#include "util/bytes.h"

namespace qel {

class MemoryPipeEnd final : public ByteStream {
public:
    struct Channel {
        std::deque<Bytes> chunks;  // written buffers, oldest first
        std::size_t offset = 0;    // bytes of the front chunk already read
        bool writerClosed = false;
        AsyncEvent changed;
    };

    MemoryPipeEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
        : in_(std::move(in)), out_(std::move(out)) {}
    ~MemoryPipeEnd() override { close(); }

    asio::awaitable<std::pair<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) override;
    asio::awaitable<std::error_code> write(std::span<const std::uint8_t> bytes) override;
    void setDeadline(Deadline when) override;
    std::error_code close() override;

    std::size_t writeCalls() const { return writeCalls_; }
    // Injects raw bytes as if the peer had written them.
    void injectIncoming(ByteSpan bytes);
    // Ends the incoming direction as if the peer had closed.
    void injectEndOfStream();

private:
    std::shared_ptr<Channel> in_, out_;
    Deadline deadline_;
    bool closed_ = false;
    std::size_t writeCalls_ = 0;
};

std::pair<std::unique_ptr<MemoryPipeEnd>, std::unique_ptr<MemoryPipeEnd>> makeMemoryPipe();

}  // namespace qel
