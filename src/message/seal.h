// Sealing a payload into a message and opening it again.
//
// A sealed message, innermost first: the CBOR record (message/packet.h); a flag
// byte (0x00 plain, 0xFF Zstandard-compressed record); an Ed25519 signature over
// flag and body, made with the configured private key; and, once the conversation
// has a key, an AES-256-GCM envelope (12-byte random nonce, ciphertext, 16-byte tag).
//
// Every failure is reported as none, without a reason and without a log line.
// Both functions are pure apart from the seqPair, so they may run on any thread
// (the framing runs them on the worker pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "crypto/aes_gcm.h"
#include "message/packet.h"
#include "util/bytes.h"

namespace qel {

struct Settings;

inline constexpr std::size_t kMessageNonceSize = 16;
inline constexpr std::size_t kMaxPadSize = 412;
inline constexpr std::size_t kCompressThreshold = 1024;  // records this long or longer are compressed
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::uint8_t kFlagPlain = 0x00;
inline constexpr std::uint8_t kFlagCompressed = 0xFF;

// What sealing takes from this end's configuration, made once by the session or
// stream that seals (from its settings snapshot) and passed to every seal.
struct SealParams {
    Bytes privateKey;  // signs: the 32-byte seed followed by the 32-byte public key
    bool pad = true;   // false with options.noPad
};
SealParams sealParamsOf(const Settings& settings);

// Seals `payload` (none seals an absent payload) under the message nonce, signs it
// with seal.privateKey and, with a cipher, encrypts it. Pads with 0 to 412 random
// bytes when seal.pad. Advances pair.Seq once the signature is made; none (Seq
// unchanged) when the private key cannot sign.
std::optional<Bytes> qelSeal(const SealParams& seal, std::optional<ByteSpan> payload, ByteSpan nonce, seqPair& pair,
                             const AeadCipher* cipher);

// Opens `message` into `record` and returns the record's payload, or none. Checks,
// in order: the envelope (with a cipher), the length, the signature (with a verify
// key), the flag and body, the record, the sequence number (pair.Lseq advances here
// when accepted, even if a later check fails), the nonces and the pad size, and
// finally that a payload is present.
std::optional<Bytes> qelOpenInto(ByteSpan message, qelPacket& record, ByteSpan expectedNonce, seqPair& pair,
                                 const AeadCipher* cipher, std::optional<ByteSpan> verifyKey);

namespace detail {
// qelSeal with `headroom` spare bytes at the front of the result (for a frame header).
std::optional<Bytes> sealWithHeadroom(const SealParams& seal, std::optional<ByteSpan> payload, ByteSpan nonce,
                                      seqPair& pair, const AeadCipher* cipher, std::size_t headroom);
// The steps of opening, for callers that run them apart (message/pipeline.h):
// the envelope, decrypted in place (with a cipher; without one `message` itself);
std::optional<std::span<std::uint8_t>> openEnvelopeInPlace(std::span<std::uint8_t> message, const AeadCipher* cipher);
// the checks that need no conversation state: length, signature, flag and body, record;
bool openRecord(ByteSpan data, qelPacket& record, const std::optional<ByteSpan>& verifyKey);
// and those that do, in order: sequence number (advancing pair.Lseq when
// accepted), nonces, pad size, payload present.
bool acceptRecord(const qelPacket& record, ByteSpan expectedNonce, seqPair& pair);

// The same two steps for a caller that hands the payload on without copying
// it out of the record: the payload is left where it lies, in the opened
// message or in a buffer of the OpenedRecord.
struct OpenedRecord {
    qelPacket record;                 // every field but the payload
    std::optional<ByteSpan> payload;  // in `data`, `decompressed` or `joined`
    Bytes decompressed;               // a compressed record, decompressed
    Bytes joined;                     // a payload sent in chunks, put together
};
bool openRecordInPlace(ByteSpan data, OpenedRecord& opened, const std::optional<ByteSpan>& verifyKey);
bool acceptRecord(const OpenedRecord& opened, ByteSpan expectedNonce, seqPair& pair);
// qelOpenInto that decrypts in place, overwriting `message`.
std::optional<Bytes> openInPlace(std::span<std::uint8_t> message, qelPacket& record, ByteSpan expectedNonce,
                                 seqPair& pair, const AeadCipher* cipher, std::optional<ByteSpan> verifyKey);
}  // namespace detail

}  // namespace qel
