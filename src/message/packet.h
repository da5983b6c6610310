// The message record and its CBOR form.
//
// Every message carries one qelPacket: the conversation's nonce, a random pad,
// the payload and the sender's sequence number, as a CBOR map with integer keys
// 1 to 4. The encoder writes exactly one canonical form; the decoder is strict
// about structure (nesting, sizes, key types) and lenient where peers may differ
// (indefinite lengths, repeated and unknown keys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/bytes.h"

namespace qel {

// The message record. Nonce, Pad and Payload may each be absent; an absent
// field differs from an empty one (an empty payload is a valid message, an
// absent one is not).
struct qelPacket {
    std::optional<Bytes> Nonce;
    std::optional<Bytes> Pad;
    std::optional<Bytes> Payload;
    std::uint64_t Seq = 0;

    bool operator==(const qelPacket&) const = default;
};

// The sequence counters of one conversation: Seq is the number the next sealed
// message carries, Lseq the number of the last message accepted from the peer.
// One side seals (writes Seq) and one side opens (writes Lseq), so a sending and
// a receiving thread may share a pair.
struct seqPair {
    std::uint64_t Seq = 0;
    std::uint64_t Lseq = 0;
};

// A record whose fields borrow their bytes, so sealing can encode without copying.
struct RecordView {
    std::optional<ByteSpan> Nonce;
    std::optional<ByteSpan> Pad;
    std::optional<ByteSpan> Payload;
    std::uint64_t Seq = 0;
};

RecordView viewOf(const qelPacket& record);

// Exact size of the canonical encoding.
std::size_t encodedRecordSize(const RecordView& record);
// Writes the canonical encoding to `out`, which must hold encodedRecordSize bytes;
// returns the number of bytes written. Nonce and Pad are written only when present
// and non-empty; an absent payload is written as CBOR null.
std::size_t encodeRecordTo(const RecordView& record, std::uint8_t* out);
Bytes encodeRecord(const qelPacket& record);

// Decodes one CBOR data item into `record`. Fields the input does not carry keep
// the values `record` held. False when the input is refused; `record` may then hold
// some fields already decoded.
bool decodeRecordInto(ByteSpan input, qelPacket& record);
// The same, leaving the payload where it lies: `payload` is set to its bytes
// in `input` (one sent in chunks is put together in `joined` and points there)
// and reset by a null one; record.Payload is not touched.
bool decodeRecordInPlace(ByteSpan input, qelPacket& record, std::optional<ByteSpan>& payload, Bytes& joined);

// Decoder limits.
inline constexpr int kCborMaxNesting = 32;                   // the record map is level 1
inline constexpr std::uint64_t kCborMaxElements = 131072;    // per array, or pairs per map

}  // namespace qel
