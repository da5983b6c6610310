// Byte buffers and the little/big-endian field helpers used by every wire format.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

// Built byte by byte, so p needs no alignment and the host's byte order doesn't matter; p must
// point to two readable bytes. The bytes 34 12 (hex) load as 0x1234.
inline std::uint16_t loadLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t loadLe32(const std::uint8_t* p) {
    // Widened before the shift: a plain p[3] would be promoted to a signed int, and 0x80 << 24
    // doesn't fit in one.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void storeLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void storeLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
// The high byte comes first: 12 34 (hex) loads as 0x1234.
inline std::uint16_t loadBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void storeBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// A view without a copy: the text must outlive the span.
inline ByteSpan asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Copies, so the result is independent of b; zero bytes are kept because the length is passed.
inline std::string asString(ByteSpan b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lower-case hex, for tests and diagnostics.
std::string toHex(ByteSpan b);
// Throws std::invalid_argument on an odd length or a character that is not a hex digit; empty text
// gives no bytes.
Bytes fromHex(std::string_view hex);

}  // namespace qel
