// Sealed messages on a byte stream: each one behind its length as two big-endian
// bytes. qelWrite seals and writes one frame in a single write call, so frames of
// one writer never interleave with anything else; qelReadInto reads and opens one.
//
// Sealing and opening run on the worker pool while the caller waits, so many
// conversations use all cores; the seqPair, record and buffer are touched only by
// that offloaded work while the caller is suspended. qelReadThen also runs the
// caller's next step (say, a key agreement that ends in sealing the answer) in the
// job that opens the frame, which saves a hand-over to the pool and back.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>

#include "crypto/aes_gcm.h"
#include "message/frame_splitter.h"
#include "message/packet.h"
#include "message/seal.h"
#include "util/byte_stream.h"
#include "util/bytes.h"
#include "util/stats.h"
#include "util/worker_pool.h"

namespace qel {

inline constexpr std::size_t kReadBufferSize = kMaxMessageSize;

// Seals (advancing pair.Seq) and writes one frame. False when sealing fails, when
// the sealed message is longer than kMaxMessageSize (no reader would accept it; it
// is not written) or when the write reports an error.
asio::awaitable<bool> qelWrite(ByteStream& stream, const SealParams& seal, std::optional<ByteSpan> payload,
                               ByteSpan nonce, seqPair& pair, const AeadCipher* cipher);

// Reads one frame into the start of `buffer` (at least kReadBufferSize bytes) and
// opens it with qelOpenInto. None on a read error, a length outside the limits
// (the body is then left unread) or a failed open.
asio::awaitable<std::optional<Bytes>> qelReadInto(ByteStream& stream, qelPacket& record, std::span<std::uint8_t> buffer,
                                                  ByteSpan nonce, seqPair& pair, const AeadCipher* cipher,
                                                  std::optional<ByteSpan> verifyKey);

namespace detail {
// Seals `payload` (advancing pair.Seq) into one frame, its length in front. None
// when sealing fails or the message would be longer than kMaxMessageSize.
std::optional<Bytes> sealFrame(const SealParams& seal, std::optional<ByteSpan> payload, ByteSpan nonce,
                               seqPair& pair, const AeadCipher* cipher);
// Writes a frame that sealFrame made; false on a write error.
asio::awaitable<bool> writeFrame(ByteStream& stream, ByteSpan frame);
// Reads one frame's body into the start of `buffer`, as qelReadInto does (cut by
// a MessageFrameSplitter: the length, then exactly the body); none on a read
// error or a length outside the limits (the body is then left unread).
asio::awaitable<std::optional<std::span<std::uint8_t>>> readFrame(ByteStream& stream, std::span<std::uint8_t> buffer,
                                                                  const AeadCipher* cipher);
}  // namespace detail

// Reads and opens one frame as qelReadInto does, then hands the payload to
// `then`, which returns a std::optional, in the same job on the worker pool.
// Then's result; none when the read or the opening fails or `then` gives none.
template <class Then>
auto qelReadThen(ByteStream& stream, qelPacket& record, std::span<std::uint8_t> buffer, ByteSpan nonce,
                 seqPair& pair, const AeadCipher* cipher, std::optional<ByteSpan> verifyKey, Then then)
    -> asio::awaitable<std::invoke_result_t<Then&, const Bytes&>> {
    using Result = std::invoke_result_t<Then&, const Bytes&>;
    const std::optional<std::span<std::uint8_t>> body = co_await detail::readFrame(stream, buffer, cipher);
    if (!body) co_return Result();
    auto job = [&]() -> Result {
        const std::optional<Bytes> payload = detail::openInPlace(*body, record, nonce, pair, cipher, verifyKey);
        if (!payload) return Result();
        stats::add(stats::counters().messagesOpened);
        return then(*payload);
    };
    co_return co_await offload(std::move(job));
}

}  // namespace qel
