// The stream multiplexer: many independent two-way streams over one reliable
// byte stream (a KcpSession in the tunnel, an in-memory pipe in tests).
//
// Where bytes go:
//  1. MuxStream::write (or writeGathered, for bytes in several parts) cuts its
//     bytes into StreamData frames that fit the peer's window and submits them
//     one at a time to the session's writer queue; a frame's payload may span
//     parts.
//  2. The writer takes waiting frames round-robin across streams (control frames
//     before data frames within a stream) and hands each to the byte stream as one
//     gathered write of header and payload (writeHeaded for a payload in parts);
//     the payload is never copied into a frame buffer.
//  3. The receive loop reads a header, then its payload, and queues StreamData
//     payloads on their stream as they arrived, within the session's budget.
//  4. MuxStream::read hands queued bytes out (readHeld a whole payload, without
//     a copy) and reports the bytes consumed to the peer in WindowUpdate
//     frames, which reopen the peer's window.
//
// Everything runs on the one I/O thread: a session's receive loop, writer and
// keep-alive are coroutines on the executor given at creation. Nothing here is
// thread-safe.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "mux/mux_config.h"
#include "mux/mux_stream_window.h"
#include "util/async_event.h"
#include "util/byte_stream.h"
#include "util/bytes.h"

namespace qel {

namespace detail {
class MuxDriver;
}

enum class MuxRole { client, server };

// Only the session creates streams.
class MuxStreamKey {
    friend class detail::MuxDriver;
    MuxStreamKey() = default;
};

// One stream of a session. Held by shared_ptr: the session's table holds it
// while it is open on this side, and a relay may keep it after the session
// object is gone. Operations fail with the kinds of util/errors.h: closed,
// endOfStream, timeout, protocol, consumedMoreThanSent, or the byte stream's
// own error.
class MuxStream final : public ByteStream, public std::enable_shared_from_this<MuxStream> {
public:
    MuxStream(MuxStreamKey, std::uint32_t id, std::shared_ptr<detail::MuxDriver> core);
    ~MuxStream() override;

    std::uint32_t id() const { return id_; }

    // Bytes of one received payload at most; waits until at least one is there.
    asio::awaitable<std::pair<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) override;
    // The rest of the next received payload, handed out whole (see
    // ByteStream::readHeld): it counts as read, and leaves the session budget,
    // as a read of all of it would.
    asio::awaitable<std::pair<Held, std::error_code>> readHeld() override;
    // Every byte, handed to the byte stream in frames, or an error.
    asio::awaitable<std::error_code> write(std::span<const std::uint8_t> bytes) override;
    // As write for the parts together; a frame that spans parts takes them as
    // they are (the multiplexer's writer hands them down without joining them).
    asio::awaitable<std::error_code> writeGathered(std::span<const std::span<const std::uint8_t>> parts) override;
    // As write, also telling how many bytes were handed over before a failure.
    asio::awaitable<std::pair<std::size_t, std::error_code>> writeCounted(std::span<const std::uint8_t> bytes);
    // Once the peer has reported its window: the bytes up to the next multiple
    // of half that window past its last report. A receiver that follows the
    // protocol reports after every half window it reads; when the frames end
    // there and it reads them whole, each report comes as soon as its frame is
    // read and the whole window stays in flight.
    std::size_t preferredWriteLimit() const override;
    // One deadline for reads and writes (none removes it); wakes waiting calls.
    void setDeadline(Deadline when) override;
    // Ends the stream on this side: waiting and later reads and writes fail as
    // closed, unread data is dropped, and a StreamClose frame is queued behind
    // the data already submitted (it is written later; close does not wait).
    // A second close fails as closed and sends nothing; after closeWrite it
    // sends nothing either (the StreamClose has been queued already).
    std::error_code close() override;
    // Ends this side's sending only (a half-close): a StreamClose frame is
    // queued behind the data already submitted, later writes fail as closed,
    // and the stream stays in the session's table, so the peer's data is still
    // received and read and WindowUpdate reports still go out, until close.
    // Fails as closed, sending nothing, on a stream closed or closed for
    // writing before.
    std::error_code closeWrite();

    // From now on the peer is held to the window this side reported: a
    // StreamData frame that takes the bytes received past the last reported
    // consumption beyond the reported window closes the stream (its data is
    // dropped and a StreamClose is queued). The owner calls it once the peer
    // has certainly seen a report, e.g. after a request and answer exchanged
    // over the stream; a peer that follows the protocol never notices it.
    void limitToReportedWindow();
    // The window this side announces now: the session's streamWindow, or, with
    // self-sizing windows, what it has grown to (it never falls).
    std::uint32_t announcedWindow() const { return window_.window(); }
    // Fires when the peer's StreamClose arrives (data before it stays readable).
    OneShotSignal& peerClosedSignal() { return peerClosedSignal_; }

private:
    friend class detail::MuxDriver;

    struct Chunk {
        std::unique_ptr<std::uint8_t[]> data;
        std::uint32_t size = 0;
        std::uint32_t offset = 0;
        std::uint32_t capacity = 0;
    };

    asio::awaitable<std::pair<std::size_t, std::error_code>> writeParts(std::span<const ByteSpan> parts);
    asio::awaitable<std::pair<std::size_t, std::error_code>> writeInTurn(std::span<const ByteSpan> parts,
                                                                          std::size_t total);
    // Waits until received bytes are queued (or the read fails): none when they are.
    asio::awaitable<std::error_code> waitReceived();
    // Counts `n` bytes as read and, when a report is due, queues its
    // WindowUpdate without waiting for it to be written.
    void consumed(std::size_t n);
    std::size_t takeReceived(std::span<std::uint8_t> into);
    Held takeChunk();
    // The front chunk has been read: releases its budget.
    void popChunk();
    // Queues a received payload; returns what it adds to the session budget's
    // charge (a new chunk's capacity and bookkeeping; nothing when a small
    // payload joins the last chunk).
    std::size_t pushReceived(std::unique_ptr<std::uint8_t[]> data, std::uint32_t size);
    std::size_t pushSmall(ByteSpan payload);
    void giveCreditBack();
    void dropReceived();
    void closeBySession();
    // No more StreamData from this side: closed, or closed for writing.
    bool sendingEnded() const { return closed_ || writeClosed_; }

    std::uint32_t id_;
    std::shared_ptr<detail::MuxDriver> core_;

    // Receive side: payloads as they arrived, oldest first from recvHead_.
    std::vector<Chunk> recv_;
    std::size_t recvHead_ = 0;
    std::size_t buffered_ = 0;
    std::size_t charged_ = 0;        // what the queued chunks cost the session budget
    // What was received and read, the reports and the window announced.
    detail::MuxStreamWindow window_;

    // Send side.
    std::uint32_t sentCount_ = 0;  // payload bytes put into StreamData frames (wraps)
    std::uint32_t peerConsumed_ = 0;
    std::uint32_t peerWindow_ = kMuxInitialPeerWindow;
    bool peerReported_ = false;  // a WindowUpdate has arrived

    Deadline deadline_;
    bool peerClosed_ = false;
    OneShotSignal peerClosedSignal_;
    bool closed_ = false;
    bool writeClosed_ = false;  // closeWrite: StreamClose queued, receiving goes on
    bool writing_ = false;  // a write holds the stream's write turn

    AsyncEvent readEvent_;   // data, peer close, errors, deadline, close
    AsyncEvent writeEvent_;  // window, frames written, turn, errors, deadline, close
};

// One multiplexer session over a byte stream that it owns and closes. The
// client role opens streams (ids 3, 5, 7, ...), the server role accepts them.
class MuxSession {
public:
    // Checks the record, then starts the receive loop, the writer and (with
    // keepAlive) the keep-alive on `executor`. A refused record leaves the byte
    // stream untouched; its owner closes it.
    static std::expected<std::unique_ptr<MuxSession>, std::error_code> create(
        asio::any_io_executor executor, MuxRole role, std::shared_ptr<ByteStream> transport,
        const MuxConfig& config = {});

    MuxSession(const MuxSession&) = delete;
    MuxSession& operator=(const MuxSession&) = delete;
    ~MuxSession();  // closes the session if its owner has not

    // A new stream, once its StreamOpen frame has been written (at most 30 s).
    // Fails with closed, idsExhausted, timeout or the byte stream's error.
    asio::awaitable<std::expected<std::shared_ptr<MuxStream>, std::error_code>> open();
    // The next stream that the peer opened; fails with closed, or with the
    // protocol or read error that ended the receive loop.
    asio::awaitable<std::expected<std::shared_ptr<MuxStream>, std::error_code>> accept();

    bool isClosed() const;
    // Closed because nothing arrived for a whole idle period.
    bool closedIdle() const;
    // Fires once, when the session is closed (by close or by the keep-alive).
    OneShotSignal& closedSignal();
    // Closes every stream (sending nothing) and the byte stream; returns the
    // byte stream's close result, or closed on every later call.
    std::error_code close();

    // How many more opens can succeed before the ids run out (none after the
    // open that took 4294967295).
    std::uint32_t streamIdsLeft() const;
    // Streams in the table: opened or accepted and not yet closed on this side.
    std::size_t streamCount() const;
    // Returns once no stream is left in the table (at once when none is) or the
    // session is closed.
    asio::awaitable<void> streamsEnded();

    // Tests: the next open takes id + 2.
    void setNextStreamId(std::uint32_t id);

private:
    explicit MuxSession(std::shared_ptr<detail::MuxDriver> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::MuxDriver> core_;
};

}  // namespace qel
