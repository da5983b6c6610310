// What the message layer reads and writes: a reliable, ordered byte stream.
// KcpSession, MuxStream and the in-memory pipe implement it. All calls are made
// on the I/O thread; one reader and one writer may be active at the same time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "util/deadline.h"

namespace qel {

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Some bytes (at least one for a non-empty buffer), or an error: timeout,
    // closed, end of stream or the transport's own error.
    virtual asio::awaitable<std::pair<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) = 0;

    // The whole buffer, or an error. The bytes of one call are kept together.
    virtual asio::awaitable<std::error_code> write(std::span<const std::uint8_t> bytes) = 0;

    // The next bytes received, in a buffer of their own that the caller then
    // owns (`bytes` lies in memory that `owner` keeps; the caller may change
    // it). At least one byte, or an error as for read. A stream that keeps what
    // it received in buffers hands out the next one whole, without a copy and
    // without holding a buffer while it waits; the default reads up to
    // kHeldReadSize bytes into a new buffer (one copy, as read makes).
    struct Held {
        std::shared_ptr<void> owner;
        std::span<std::uint8_t> bytes;
    };
    static constexpr std::size_t kHeldReadSize = 65536;
    virtual asio::awaitable<std::pair<Held, std::error_code>> readHeld();

    // Several buffers written as one call (the multiplexer's header and payload).
    // The default joins them into one buffer; transports override it to avoid the copy.
    virtual asio::awaitable<std::error_code> writeGathered(std::span<const std::span<const std::uint8_t>> parts);

    // A header and a payload given in several parts, written as writeGathered
    // writes the two buffers {header, payload}: the payload's parts count as
    // one buffer. The default joins the parts (none when there is one);
    // transports override it to avoid the copy.
    virtual asio::awaitable<std::error_code> writeHeaded(std::span<const std::uint8_t> header,
                                                         std::span<const std::span<const std::uint8_t>> payload);

    // The most bytes the next write should carry, 0 when any size serves as well.
    // A flow-controlled stream names the point where the peer's next report of
    // consumed bytes falls due, so that a writer that ends its writes there
    // never leaves part of a window waiting on the peer's side.
    virtual std::size_t preferredWriteLimit() const { return 0; }

    // The smoothed round-trip time of the path beneath, zero while unknown (or
    // for a stream with no path of its own). The multiplexer sizes its stream
    // windows by it.
    virtual Clock::duration roundTripTime() const { return Clock::duration::zero(); }

    // One deadline for reads and writes; none removes it. Wakes waiting calls.
    virtual void setDeadline(Deadline when) = 0;

    virtual std::error_code close() = 0;
};

// Reads until `into` is full; the first error ends it.
asio::awaitable<std::error_code> readFull(ByteStream& stream, std::span<std::uint8_t> into);

}  // namespace qel
