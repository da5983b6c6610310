/*
 * Turns a message record into its one canonical CBOR encoding and reads such records back.
 * Encoding goes through a borrowed view: one pass computes the exact size and a second writes the
 * bytes, so both must agree on which fields appear and how long each head is. Decoding runs a
 * forward-only cursor over the input; both decode entry points share one map walker and differ
 * only in whether the payload is copied or left where it lies. Nothing is kept between calls, and
 * a refused input can leave the caller's outputs partly updated.
 */
#include "message/packet.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qel {
namespace {

// The values are the top three bits of an item's first byte, so writeHead shifts them into place
// and readHead casts them straight back.
enum Major : std::uint8_t {
    kUnsigned = 0,
    kNegative = 1,
    kByteString = 2,
    kTextString = 3,
    kArray = 4,
    kMap = 5,
    kTag = 6,
    kSimple = 7,
};

constexpr std::uint8_t kBreak = 0xFF;
constexpr std::uint8_t kNull = 0xF6;
constexpr std::uint8_t kSimpleNull = 22;
constexpr std::uint8_t kSimpleUndefined = 23;
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// ---- Encoding ----------------------------------------------------------------

std::size_t headSize(std::uint64_t v) {
    // These thresholds must match writeHead's, because encodeRecord allocates exactly the computed
    // size and the writer checks no bounds.
    if (v < 24) return 1;
    if (v <= 0xFF) return 2;
    if (v <= 0xFFFF) return 3;
    if (v <= 0xFFFFFFFF) return 5;
    return 9;
}

// Picks the shortest head that holds `v` and returns the position after it. A byte string of 300
// bytes gets 0x59 0x01 0x2C: major 2 shifted to 0x40, plus 25 for a two-byte length.
std::uint8_t* writeHead(std::uint8_t* out, Major major, std::uint64_t v) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    std::size_t width;
    if (v < 24) {
        *out++ = static_cast<std::uint8_t>(m | v);
        return out;
    } else if (v <= 0xFF) {
        *out++ = m | 24;
        width = 1;
    } else if (v <= 0xFFFF) {
        *out++ = m | 25;
        width = 2;
    } else if (v <= 0xFFFFFFFF) {
        *out++ = m | 26;
        width = 4;
    } else {
        *out++ = m | 27;
        width = 8;
    }
    // Most significant byte first, whatever the host's byte order.
    for (std::size_t i = width; i-- > 0;) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

// The size, the map's entry count and the writing itself all ask this, so an absent or empty Nonce
// or Pad is left out of all three alike.
bool written(const std::optional<ByteSpan>& field) { return field && !field->empty(); }

std::uint8_t* writeBytes(std::uint8_t* out, ByteSpan b) {
    out = writeHead(out, kByteString, b.size());
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(out, b.data(), b.size());
    return out + b.size();
}

// ---- Decoding ----------------------------------------------------------------

struct Head {
    Major major;
    std::uint8_t info;       // the additional-information bits
    std::uint64_t arg;       // length, count, value, tag number or simple value
    bool indefinite = false;
};

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool validUtf8(const std::uint8_t* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences need no range check
        // further down.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            std::uint8_t cc = s[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Catches what the lead byte alone does not: E0 80 80 is overlong, ED A0 80 gives the
        // surrogate U+D800, and F4 90 80 80 gives 0x110000.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// A cursor over borrowed input, which must outlive it. It never steps back, and a failed call may
// leave it in the middle of an item, so decoding has to be abandoned then.
class Decoder {
public:
    explicit Decoder(ByteSpan in) : p_(in.data()), end_(in.data() + in.size()) {}

    bool atEnd() const { return p_ == end_; }
    const std::uint8_t* position() const { return p_; }

    // Consumes a break byte if one is next.
    bool takeBreak() {
        if (p_ != end_ && *p_ == kBreak) {
            ++p_;
            return true;
        }
        return false;
    }

    // The head of the next data item. False when truncated, when it uses a reserved
    // additional-information value, when it is a stray break, when an indefinite
    // length is used where none is allowed, or for a two-byte simple value below 32.
    bool readHead(Head& h) {
        if (p_ == end_) return false;
        const std::uint8_t ib = *p_++;
        h.major = static_cast<Major>(ib >> 5);
        h.info = ib & 0x1F;
        h.indefinite = false;
        if (h.info < 24) {
            h.arg = h.info;
        } else if (h.info <= 27) {
            // Info 24 to 27 means 1, 2, 4 or 8 argument bytes. Longer heads than needed are
            // accepted for numbers and lengths: 0x18 0x03 reads as 3, just like 0x03.
            const std::size_t width = std::size_t{1} << (h.info - 24);
            if (static_cast<std::size_t>(end_ - p_) < width) return false;
            std::uint64_t v = 0;
            for (std::size_t i = 0; i < width; ++i) v = (v << 8) | *p_++;
            h.arg = v;
            if (h.major == kSimple && h.info == 24 && v < 32) return false;
        } else if (h.info <= 30) {
            return false;
        } else {
            // The break byte 0xFF is major 7 with info 31, so one that takeBreak has not consumed
            // is refused here.
            if (h.major == kUnsigned || h.major == kNegative || h.major == kTag || h.major == kSimple) return false;
            h.indefinite = true;
            h.arg = 0;
        }
        return true;
    }

    // The rest of a byte or text string whose head is `h`: appended to `out` when
    // given, checked as UTF-8 chunk by chunk when `utf8`.
    bool readString(const Head& h, Bytes* out, bool utf8) {
        if (!h.indefinite) return readChunk(h.arg, out, utf8);
        for (;;) {
            if (takeBreak()) return true;
            Head chunk;
            if (!readHead(chunk)) return false;
            // Chunks must be definite and of the string's own type, so they cannot nest. A break
            // straight after the head gives an empty string.
            if (chunk.major != h.major || chunk.indefinite) return false;
            if (!readChunk(chunk.arg, out, utf8)) return false;
        }
    }

    // Skips one well-formed data item. `level` is the nesting level the item has
    // if it is a container (arrays, maps and tags count).
    bool skipItem(int level) {
        Head h;
        if (!readHead(h)) return false;
        return skipRest(h, level);
    }

    bool skipRest(const Head& h, int level) {
        switch (h.major) {
        case kUnsigned:
        case kNegative:
        case kSimple:
            return true;  // the head carried the whole item (floats included)
        case kByteString:
        case kTextString:
            return readString(h, nullptr, false);
        case kTag:
            // Checked before descending, which bounds the recursion however deeply the input
            // nests.
            if (level > kCborMaxNesting) return false;
            return skipItem(level + 1);
        case kArray:
        case kMap: {
            if (level > kCborMaxNesting) return false;
            const int itemsPerEntry = h.major == kMap ? 2 : 1;
            if (h.indefinite) {
                for (std::uint64_t n = 0;; ++n) {
                    // A break is looked for only between entries; one in place of a map's value
                    // reaches readHead and fails.
                    if (takeBreak()) return true;
                    // Tested after the break, so exactly kCborMaxElements entries still pass.
                    if (n == kCborMaxElements) return false;
                    for (int k = 0; k < itemsPerEntry; ++k)
                        if (!skipItem(level + 1)) return false;
                }
            }
            if (h.arg > kCborMaxElements) return false;
            for (std::uint64_t n = 0; n < h.arg; ++n)
                for (int k = 0; k < itemsPerEntry; ++k)
                    if (!skipItem(level + 1)) return false;
            return true;
        }
        }
        return false;
    }

private:
    bool readChunk(std::uint64_t len, Bytes* out, bool utf8) {
        // Compared in 64 bits before narrowing, so an oversized length can neither wrap nor move
        // the cursor past the end.
        if (len > static_cast<std::uint64_t>(end_ - p_)) return false;
        const std::size_t n = static_cast<std::size_t>(len);
        if (utf8 && !validUtf8(p_, n)) return false;
        if (out) out->insert(out->end(), p_, p_ + n);
        p_ += n;
        return true;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

bool isNullOrUndefined(const Head& h) {
    return h.major == kSimple && (h.info == kSimpleNull || h.info == kSimpleUndefined);
}

}  // namespace

// The view points into `record`, which must stay alive and unchanged while the view is used.
RecordView viewOf(const qelPacket& record) {
    RecordView v;
    if (record.Nonce) v.Nonce = ByteSpan(*record.Nonce);
    if (record.Pad) v.Pad = ByteSpan(*record.Pad);
    if (record.Payload) v.Payload = ByteSpan(*record.Payload);
    v.Seq = record.Seq;
    return v;
}

// Each leading 1 is a one-byte key. With no Nonce or Pad, a 5-byte payload and Seq 7, the size is
// 1 + (1 + 1 + 5) + (1 + 1) = 10.
std::size_t encodedRecordSize(const RecordView& r) {
    std::size_t n = 1;  // map head
    if (written(r.Nonce)) n += 1 + headSize(r.Nonce->size()) + r.Nonce->size();
    if (written(r.Pad)) n += 1 + headSize(r.Pad->size()) + r.Pad->size();
    n += 1 + (r.Payload ? headSize(r.Payload->size()) + r.Payload->size() : 1);
    n += 1 + headSize(r.Seq);
    return n;
}

std::size_t encodeRecordTo(const RecordView& r, std::uint8_t* out) {
    std::uint8_t* const start = out;
    // Payload and Seq are always written, giving 2 to 4 entries, which keeps the map head at the
    // one byte encodedRecordSize counts.
    const std::uint64_t entries = 2 + (written(r.Nonce) ? 1 : 0) + (written(r.Pad) ? 1 : 0);
    out = writeHead(out, kMap, entries);
    if (written(r.Nonce)) {
        *out++ = 0x01;
        out = writeBytes(out, *r.Nonce);
    }
    if (written(r.Pad)) {
        *out++ = 0x02;
        out = writeBytes(out, *r.Pad);
    }
    *out++ = 0x03;
    if (r.Payload)
        out = writeBytes(out, *r.Payload);
    else
        *out++ = kNull;
    *out++ = 0x04;
    out = writeHead(out, kUnsigned, r.Seq);
    return static_cast<std::size_t>(out - start);
}

Bytes encodeRecord(const qelPacket& record) {
    const RecordView view = viewOf(record);
    Bytes out(encodedRecordSize(view));
    encodeRecordTo(view, out.data());
    return out;
}

namespace {

// Where the payload goes when it is left in place (decodeRecordInPlace).
struct PayloadInPlace {
    std::optional<ByteSpan>& payload;
    Bytes& joined;
};

// With `inPlace` null, the payload is copied into record.Payload like the other byte fields.
bool decodeRecord(ByteSpan input, qelPacket& record, PayloadInPlace* inPlace) {
    Decoder d(input);
    Head top;
    if (!d.readHead(top)) return false;
    // A bare null or undefined is accepted as a record that carries no fields, so `record` stays
    // as it was.
    if (isNullOrUndefined(top)) return d.atEnd();
    if (top.major != kMap) return false;
    if (!top.indefinite && top.arg > kCborMaxElements) return false;

    bool seen[5] = {};
    for (std::uint64_t pairs = 0;; ++pairs) {
        if (top.indefinite) {
            if (d.takeBreak()) break;
            if (pairs == kCborMaxElements) return false;
        } else if (pairs == top.arg) {
            break;
        }

        Head key;
        if (!d.readHead(key)) return false;
        int field = 0;
        switch (key.major) {
        case kUnsigned:
            if (key.arg > kInt64Max) return false;
            if (key.arg >= 1 && key.arg <= 4) field = static_cast<int>(key.arg);
            break;
        case kNegative:
            // A negative key stands for -1 - arg, so this limit admits exactly the negative range
            // of a signed 64-bit integer.
            if (key.arg > kInt64Max) return false;
            break;
        case kTextString:
            if (!d.readString(key, nullptr, true)) return false;
            break;
        default:
            return false;
        }
        // Unknown keys and repeats of a known key: skipped, only checked for form.
        if (field == 0 || seen[field]) {
            // The value sits inside the record map, which is level 1, so a container here is level
            // 2.
            if (!d.skipItem(2)) return false;
            continue;
        }
        // Set before the value is read, so the first occurrence wins even when it is null.
        seen[field] = true;

        Head value;
        if (!d.readHead(value)) return false;
        // A null Seq keeps the number `record` already held, whereas a null byte field is reset.
        if (field == 4) {
            if (value.major == kUnsigned)
                record.Seq = value.arg;
            else if (!isNullOrUndefined(value))
                return false;
            continue;
        }
        if (field == 3 && inPlace) {
            if (value.major == kByteString && !value.indefinite) {
                // Taken after the head and before the cursor moves on, so it marks the payload's
                // first byte; readString then checks that the whole length is there.
                const std::uint8_t* at = d.position();
                if (!d.readString(value, nullptr, false)) return false;
                inPlace->payload = ByteSpan(at, static_cast<std::size_t>(value.arg));
            } else if (value.major == kByteString) {
                inPlace->joined.clear();
                if (!d.readString(value, &inPlace->joined, false)) return false;
                // Taken only once all chunks are appended, since growth can move the buffer. The
                // span holds only while `joined` is left unchanged.
                inPlace->payload = ByteSpan(inPlace->joined);
            } else if (isNullOrUndefined(value)) {
                inPlace->payload.reset();
            } else {
                return false;
            }
            continue;
        }
        std::optional<Bytes>& target = field == 1 ? record.Nonce : field == 2 ? record.Pad : record.Payload;
        if (value.major == kByteString) {
            Bytes bytes;
            // The declared length is still unchecked here, so the input's size caps the
            // reservation; a tiny message claiming a huge string cannot force a huge allocation.
            if (!value.indefinite) bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(value.arg, input.size())));
            if (!d.readString(value, &bytes, false)) return false;
            // Assigned only after the whole string was read, so a truncated one leaves the old
            // field value in place.
            target = std::move(bytes);
        } else if (isNullOrUndefined(value)) {
            target.reset();
        } else {
            return false;
        }
    }
    // Bytes after the record map make the whole input refused, although the fields are already
    // filled in.
    return d.atEnd();
}

}  // namespace

bool decodeRecordInto(ByteSpan input, qelPacket& record) { return decodeRecord(input, record, nullptr); }

// `payload` borrows from `input` or `joined`, so both must outlive its use. Without a payload
// entry in the map it keeps its earlier value.
bool decodeRecordInPlace(ByteSpan input, qelPacket& record, std::optional<ByteSpan>& payload, Bytes& joined) {
    PayloadInPlace inPlace{payload, joined};
    return decodeRecord(input, record, &inPlace);
}

}  // namespace qel
