/*
 * Builds a sealed message inside one buffer and takes such messages apart again. Opening falls
 * into two halves: the envelope, signature, flag and record decoding need no conversation state,
 * while the sequence number, nonce, pad and payload checks read and advance the seqPair. The first
 * half can therefore run for several messages at once, but the second has to follow message order.
 * Sealing goes the other way: record, flag, signature over both, then encryption over those same
 * bytes.
 */
#include "message/seal.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "config/settings.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "message/zstd_codec.h"

namespace qel {
namespace {

// Steps after the envelope: `data` is signature, flag and body.
std::optional<Bytes> openSealed(ByteSpan data, qelPacket& record, ByteSpan expectedNonce, seqPair& pair,
                                const std::optional<ByteSpan>& verifyKey) {
    // Decoding and the signature come first, so a message that fails them leaves `pair` as it was.
    if (!detail::openRecord(data, record, verifyKey)) return std::nullopt;
    if (!detail::acceptRecord(record, expectedNonce, pair)) return std::nullopt;
    return record.Payload;  // a copy: the caller's record keeps its own
}

// Reads no size: the caller must already know that kGcmNonceSize bytes lie at `p`.
std::span<const std::uint8_t, kGcmNonceSize> gcmNonceOf(const std::uint8_t* p) {
    return std::span<const std::uint8_t, kGcmNonceSize>(p, kGcmNonceSize);
}

// Opens the envelope of `message` into `out`, which may be where the ciphertext
// lies and holds at least the plaintext.
std::optional<std::span<std::uint8_t>> openEnvelopeTo(ByteSpan message, const AeadCipher& cipher,
                                                      std::span<std::uint8_t> out) {
    // Keeps the subtraction below from wrapping. With a 12-byte nonce and a 16-byte tag, 28 bytes
    // is the least and gives an empty plaintext.
    if (message.size() < kGcmNonceSize + kGcmTagSize) return std::nullopt;
    const std::size_t plainSize = message.size() - kGcmNonceSize - kGcmTagSize;
    if (!cipher.open(gcmNonceOf(message.data()), message.subspan(kGcmNonceSize), out.first(plainSize)))
        return std::nullopt;
    return out.first(plainSize);
}

}  // namespace

namespace detail {

namespace {

// The signature and the flag; the body as it came, none when refused.
std::optional<ByteSpan> verifiedBody(ByteSpan data, const std::optional<ByteSpan>& verifyKey, bool& compressed) {
    if (data.size() < kSignatureSize) return std::nullopt;
    // The signature covers what follows its own 64 bytes, flag and body together. Without a verify
    // key those bytes are skipped, but they must still be there.
    if (verifyKey && !ed25519Verify(*verifyKey, data.subspan(kSignatureSize), data.first(kSignatureSize)))
        return std::nullopt;
    // Flag and at least one body byte: 65 bytes are refused, 66 go on.
    if (data.size() < kSignatureSize + 2) return std::nullopt;
    compressed = data[kSignatureSize] == kFlagCompressed;
    return data.subspan(kSignatureSize + 1);
}

bool acceptFields(const qelPacket& record, bool hasPayload, ByteSpan expectedNonce, seqPair& pair);

}  // namespace

bool openRecord(ByteSpan data, qelPacket& record, const std::optional<ByteSpan>& verifyKey) {
    bool compressed = false;
    auto body = verifiedBody(data, verifyKey, compressed);
    if (!body) return false;
    if (compressed) {
        body = zstdDecompressScratch(*body);
        if (!body) return false;
    }
    return decodeRecordInto(*body, record);
}

bool openRecordInPlace(ByteSpan data, OpenedRecord& opened, const std::optional<ByteSpan>& verifyKey) {
    bool compressed = false;
    auto body = verifiedBody(data, verifyKey, compressed);
    if (!body) return false;
    if (compressed) {
        auto plain = zstdDecompress(*body);
        if (!plain) return false;
        // Moved into `opened` before decoding, because the payload may be left lying in these
        // bytes and `plain` ends with this block.
        opened.decompressed = std::move(*plain);
        body = ByteSpan(opened.decompressed);
    }
    return decodeRecordInPlace(*body, opened.record, opened.payload, opened.joined);
}

bool acceptRecord(const qelPacket& record, ByteSpan expectedNonce, seqPair& pair) {
    return acceptFields(record, record.Payload.has_value(), expectedNonce, pair);
}

bool acceptRecord(const OpenedRecord& opened, ByteSpan expectedNonce, seqPair& pair) {
    // The payload is left out of the record here, so its presence is read from `opened.payload`.
    return acceptFields(opened.record, opened.payload.has_value(), expectedNonce, pair);
}

namespace {

bool acceptFields(const qelPacket& record, bool hasPayload, ByteSpan expectedNonce, seqPair& pair) {
    // Numbering starts at 0, which the second case lets in. With Lseq 5 just 6 passes; with Lseq 0
    // both 0 and 1 do.
    const bool inSequence = record.Seq == pair.Lseq + 1 || (record.Seq == 0 && pair.Lseq == 0);
    if (!inSequence) return false;
    // The number is used up from here on: if message 6 then fails on its nonce, the next one must
    // carry 7.
    pair.Lseq = record.Seq;

    if (!record.Nonce || record.Nonce->size() != kMessageNonceSize) return false;
    if (record.Pad && record.Pad->size() > kMaxPadSize) return false;
    // std::equal below takes its length from `expectedNonce` alone, so both sizes must be checked
    // before it runs.
    if (expectedNonce.size() != kMessageNonceSize) return false;
    if (!std::equal(expectedNonce.begin(), expectedNonce.end(), record.Nonce->begin())) return false;
    return hasPayload;
}

}  // namespace

std::optional<std::span<std::uint8_t>> openEnvelopeInPlace(std::span<std::uint8_t> message, const AeadCipher* cipher) {
    if (!cipher) return message;
    // The plaintext replaces the ciphertext just after the nonce: a 100-byte message opens to the
    // 72 bytes from offset 12. The min keeps subspan in range for a message shorter than a nonce,
    // which openEnvelopeTo then refuses.
    return openEnvelopeTo(message, *cipher, message.subspan(std::min(message.size(), kGcmNonceSize)));
}

std::optional<Bytes> sealWithHeadroom(const SealParams& seal, std::optional<ByteSpan> payload, ByteSpan nonce,
                                      seqPair& pair, const AeadCipher* cipher, std::size_t headroom) {
    std::array<std::uint8_t, kMaxPadSize> pad;
    const std::size_t padLength =
        seal.pad ? static_cast<std::size_t>(randInt(0, static_cast<std::int64_t>(kMaxPadSize))) : 0;
    if (padLength > 0) randomBytes(std::span(pad.data(), padLength));

    RecordView record;
    record.Nonce = nonce;
    // A drawn length of 0 leaves the field absent rather than empty.
    if (padLength > 0) record.Pad = ByteSpan(pad.data(), padLength);
    record.Payload = payload;
    record.Seq = pair.Seq;
    const std::size_t recordSize = encodedRecordSize(record);

    // Layout: headroom | [GCM nonce] | signature | flag | body | [GCM tag], all in `out`.
    const std::size_t sealedAt = headroom + (cipher ? kGcmNonceSize : 0);
    // With headroom 4 and a cipher, sealedAt is 16, the flag is at 80 and the body at 81; without
    // a cipher they are 4, 68 and 69.
    const std::size_t flagAt = sealedAt + kSignatureSize;
    const std::size_t bodyAt = flagAt + 1;
    const std::size_t tag = cipher ? kGcmTagSize : 0;
    Bytes out;
    if (recordSize < kCompressThreshold) {
        // Room for the tag is reserved now, so that adding it later does not move the message.
        out.reserve(bodyAt + recordSize + tag);
        out.resize(bodyAt + recordSize);
        encodeRecordTo(record, out.data() + bodyAt);
        out[flagAt] = kFlagPlain;
    } else {
        // Grows to the largest record this thread has sealed and does not shrink, so bytes of an
        // earlier record may follow this one; hence recordSize, not plain.size(), bounds what is
        // compressed.
        thread_local Bytes plain;
        if (plain.size() < recordSize) plain.resize(recordSize);
        encodeRecordTo(record, plain.data());
        out.reserve(bodyAt + zstdCompressBound(recordSize) + tag);
        // Puts the end of `out` at the body, where the compressor appends; the bytes before it are
        // filled in afterwards.
        out.resize(bodyAt);
        zstdCompressAppend(ByteSpan(plain.data(), recordSize), out);
        out[flagAt] = kFlagCompressed;
    }

    // The flag must be in place by now, since it is signed with the body. Both spans point into
    // `out`, which must not be resized until the signature is made.
    const ByteSpan signedPart(out.data() + flagAt, out.size() - flagAt);
    std::span<std::uint8_t, kSignatureSize> signature(out.data() + sealedAt, kSignatureSize);
    if (!ed25519Sign(seal.privateKey, signedPart, signature)) return std::nullopt;
    ++pair.Seq;

    if (cipher) {
        // Taken before the resize, which adds the tag: 200 bytes of flag and body make 264 to
        // encrypt and 280 written.
        const std::size_t sealedSize = out.size() - sealedAt;
        out.resize(out.size() + kGcmTagSize);  // within the reserved capacity
        // Fresh for each message, as GCM loses its protection when a nonce repeats under one key.
        randomBytes(std::span(out.data() + headroom, kGcmNonceSize));
        cipher->seal(gcmNonceOf(out.data() + headroom), ByteSpan(out.data() + sealedAt, sealedSize),
                     std::span(out.data() + sealedAt, sealedSize + kGcmTagSize));
    }
    return out;
}

std::optional<Bytes> openInPlace(std::span<std::uint8_t> message, qelPacket& record, ByteSpan expectedNonce,
                                 seqPair& pair, const AeadCipher* cipher, std::optional<ByteSpan> verifyKey) {
    // With a cipher the ciphertext is overwritten, so the same buffer cannot be opened a second
    // time.
    auto plain = openEnvelopeInPlace(message, cipher);
    if (!plain) return std::nullopt;
    return openSealed(*plain, record, expectedNonce, pair, verifyKey);
}

}  // namespace detail

SealParams sealParamsOf(const Settings& settings) { return SealParams{settings.privateKey, !settings.noPad}; }

std::optional<Bytes> qelSeal(const SealParams& seal, std::optional<ByteSpan> payload, ByteSpan nonce, seqPair& pair,
                             const AeadCipher* cipher) {
    return detail::sealWithHeadroom(seal, payload, nonce, pair, cipher, 0);
}

std::optional<Bytes> qelOpenInto(ByteSpan message, qelPacket& record, ByteSpan expectedNonce, seqPair& pair,
                                 const AeadCipher* cipher, std::optional<ByteSpan> verifyKey) {
    if (!cipher) return openSealed(message, record, expectedNonce, pair, verifyKey);
    // Decrypt into a buffer of this thread rather than a fresh allocation.
    thread_local Bytes scratch;
    // Never shrinks; openSealed returns a copy of the payload, so the next call on this thread may
    // overwrite the buffer.
    if (scratch.size() < message.size()) scratch.resize(message.size());
    auto plain = openEnvelopeTo(message, *cipher, scratch);
    if (!plain) return std::nullopt;
    return openSealed(*plain, record, expectedNonce, pair, verifyKey);
}

}  // namespace qel
