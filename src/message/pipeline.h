// Sealing and opening a long run of messages of one conversation, several at once.
//
// One direction of a relay carries message after message. Sealing or opening
// each one while the caller waits leaves the cores idle between messages and
// pays two thread hand-offs per message on the critical path; these pipelines
// keep up to `depth` messages on the worker pool at a time instead (and read
// ahead at most about kPipelineReadAheadBytes of opened payloads by default,
// whatever the peer's frame sizes or compression ratios: a message still being
// opened counts as the most it can open to).
//
// SealPipeline assigns sequence numbers in the order payloads are pushed, seals
// them in parallel, and its own task writes the frames in that order, frames
// that are ready together as one gathered write (not copied together).
// OpenPipeline's task reads frames ahead, a received buffer at a time
// (ByteStream::readHeld), and opens them in parallel (envelope, signature,
// record), each message in place in the buffer it arrived in (only one that
// spans two buffers is put together first). The payloads are handed out where
// they lie (OpenedPayload): in that buffer, or in the decompressed record; a
// payload under a quarter of its buffer's size is copied out rather than keep
// the whole buffer. The checks that depend on the conversation (sequence
// number, nonce, pad, payload) run in order when the caller takes the
// payloads, so it hands out exactly what qelReadInto called message by message
// would, and nothing after the first refused message.
//
// Both live on the I/O thread; `stop()` ends their task (the owner calls it when
// it is done with the stream).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/aes_gcm.h"
#include "message/handshake.h"
#include "message/packet.h"
#include "message/seal.h"
#include "util/async_event.h"
#include "util/byte_stream.h"
#include "util/bytes.h"

namespace qel {

inline constexpr std::size_t kPipelineDepth = 32;
// OpenPipeline reads ahead while fewer bytes than this wait to be handed out,
// counting a message being opened as the largest payload it can open to (so
// this allows four of those at once).
inline constexpr std::size_t kPipelineReadAheadBytes = 256 * 1024;
// Ready frames are taken into one (gathered) write up to this many bytes.
inline constexpr std::size_t kPipelineWriteBytes = 32 * 1024;

class SealPipeline : public std::enable_shared_from_this<SealPipeline> {
public:
    // The first message carries `firstSeq`; every message is sealed with `seal`.
    static std::shared_ptr<SealPipeline> start(asio::any_io_executor executor, std::shared_ptr<ByteStream> stream,
                                               SealParams seal, MessageNonce nonce, std::uint64_t firstSeq,
                                               CipherPtr cipher, std::size_t depth = kPipelineDepth);

    // Starts sealing a copy of `payload`; waits first while `depth` messages are
    // unwritten. False once a seal or a write has failed, or after stop().
    asio::awaitable<bool> push(ByteSpan payload);
    // The same without the copy: `payload` lies in memory that `owner` keeps
    // alive; the pipeline holds `owner` until the payload is sealed.
    asio::awaitable<bool> push(std::shared_ptr<const void> owner, ByteSpan payload);
    // Waits until every pushed message is written; false when one was not.
    asio::awaitable<bool> drain();
    void stop();
    // Writes to the stream completed so far (a measure of progress).
    std::uint64_t writes() const { return writes_; }

    struct Slot;

private:
    SealPipeline(asio::any_io_executor executor, std::shared_ptr<ByteStream> stream, SealParams seal,
                 MessageNonce nonce, std::uint64_t firstSeq, CipherPtr cipher, std::size_t depth);
    static asio::awaitable<void> writeLoop(std::shared_ptr<SealPipeline> self);
    bool failedOrStopped() const { return failed_ || stopped_; }

    asio::any_io_executor executor_;
    std::shared_ptr<ByteStream> stream_;
    std::shared_ptr<const SealParams> seal_;  // shared with the sealing jobs
    MessageNonce nonce_;
    std::uint64_t nextSeq_;
    CipherPtr cipher_;
    std::size_t depth_;
    std::deque<std::shared_ptr<Slot>> slots_;  // pushed and not yet taken by the writer, in order
    bool writing_ = false;                     // the writer holds taken frames
    std::uint64_t writes_ = 0;
    bool failed_ = false;
    bool stopped_ = false;
    std::vector<Bytes> frames_;    // taken by the writer, being written
    std::vector<ByteSpan> parts_;  // of frames_, one write
    AsyncEvent changed_;
};

// An opened message's payload where it lies, in memory that `owner` keeps.
struct OpenedPayload {
    std::shared_ptr<const void> owner;
    ByteSpan bytes;
};

class OpenPipeline : public std::enable_shared_from_this<OpenPipeline> {
public:
    // `lastSeq` is the sequence number of the last message accepted before.
    // `readAhead`: bytes of payloads read and not yet handed out (a message
    // being opened counting as the largest payload it can open to), beyond
    // which the reader waits.
    static std::shared_ptr<OpenPipeline> start(asio::any_io_executor executor, std::shared_ptr<ByteStream> stream,
                                               MessageNonce nonce, std::uint64_t lastSeq, CipherPtr cipher,
                                               PeerKey verifyKey, std::size_t depth = kPipelineDepth,
                                               std::size_t readAhead = kPipelineReadAheadBytes);

    // The payloads of the next accepted messages in order (at least one), or
    // none once the stream ended or failed or a message was refused.
    asio::awaitable<std::optional<std::vector<OpenedPayload>>> next();
    // After next() gave none: true when the stream ended as the peer closed it
    // (end of stream after whole messages, each accepted), false when reading
    // failed, a message was refused or was cut off by the end, or after stop().
    bool endedCleanly() const { return ended_ && endOfStream_ && !refused_ && !stopped_ && slots_.empty(); }
    void stop();
    // What the messages read and not handed out count against `readAhead`.
    std::size_t heldBytes() const { return heldBytes_; }

    struct Slot;

private:
    OpenPipeline(asio::any_io_executor executor, std::shared_ptr<ByteStream> stream, MessageNonce nonce,
                 std::uint64_t lastSeq, CipherPtr cipher, PeerKey verifyKey, std::size_t depth, std::size_t readAhead);
    static asio::awaitable<void> readLoop(std::shared_ptr<OpenPipeline> self);
    void startOpening(std::shared_ptr<Slot> slot);

    asio::any_io_executor executor_;
    std::shared_ptr<ByteStream> stream_;
    MessageNonce nonce_;
    seqPair pair_;
    CipherPtr cipher_;
    PeerKey verifyKey_;
    std::size_t depth_;
    std::size_t readAhead_;
    std::deque<std::shared_ptr<Slot>> slots_;  // read and not yet handed out, in order
    std::size_t heldBytes_ = 0;                // their charges together
    bool ended_ = false;                       // the reader stopped: nothing more comes
    bool endOfStream_ = false;                 // it stopped at the peer's close, between messages
    bool refused_ = false;
    bool stopped_ = false;
    AsyncEvent changed_;
};

}  // namespace qel
