// Sealed messages on a byte stream: each one behind its length as two big-endian
// bytes. qelWrite seals and writes one frame in a single write call, so frames of
// one writer never interleave with anything else; qelReadInto reads and opens one.
//
// Sealing and opening run on the worker pool while the caller waits, so many
// conversations use all cores; the seqPair, record and buffer are touched only by
// that offloaded work while the caller is suspended.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>

#include "crypto/aes_gcm.h"
#include "message/packet.h"
#include "util/byte_stream.h"
#include "util/bytes.h"

namespace qel {

inline constexpr std::size_t kMaxMessageSize = 65500;     // largest accepted frame length
inline constexpr std::size_t kMinMessageSizePlain = 2;    // without a cipher
inline constexpr std::size_t kMinMessageSizeSealed = kGcmNonceSize;  // with a cipher
inline constexpr std::size_t kReadBufferSize = kMaxMessageSize;

// Seals (advancing pair.Seq) and writes one frame. False when sealing fails, when
// the sealed message is longer than kMaxMessageSize (no reader would accept it; it
// is not written) or when the write reports an error.
asio::awaitable<bool> qelWrite(ByteStream& stream, std::optional<ByteSpan> payload, ByteSpan nonce, seqPair& pair,
                               const AeadCipher* cipher);

// Reads one frame into the start of `buffer` (at least kReadBufferSize bytes) and
// opens it with qelOpenInto. None on a read error, a length outside the limits
// (the body is then left unread) or a failed open.
asio::awaitable<std::optional<Bytes>> qelReadInto(ByteStream& stream, qelPacket& record, std::span<std::uint8_t> buffer,
                                                  ByteSpan nonce, seqPair& pair, const AeadCipher* cipher,
                                                  std::optional<ByteSpan> verifyKey);

}  // namespace qel
