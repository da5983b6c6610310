/*
 * Converts between bytes and padded Base64 text, and derives a key's short log form from the same
 * encoder. Encoding packs three bytes into a 24-bit number and emits it as four 6-bit letters;
 * decoding drops white space, then reverses this group by group.
 */
#include "util/base64.h"

namespace qel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The letter's index in kAlphabet, or -1 for a character outside it, '=' included; the decoder
// deals with padding before it asks.
int decodeChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v'; }

}  // namespace

std::string base64Encode(ByteSpan data) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One or two bytes are left, taken as the high bytes of a group with zeros below. The single
    // byte 0x4d gives v = 0x4d0000, indices 19 and 16, hence "TQ==".
    if (std::size_t rest = data.size() - i; rest > 0) {
        std::uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (!isSpace(c)) clean.push_back(c);
    // Full groups of four keep clean[i + k] in range below. Empty text passes and decodes to no
    // bytes.
    if (clean.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(clean.size() / 4 * 3);
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        bool last = i + 4 == clean.size();
        int pad = 0;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = clean[i + k];
            if (c == '=') {
                // Padding only at the end of the last group, in positions 2 and 3.
                if (!last || k < 2) return std::nullopt;
                ++pad;
                // Padding still shifts, so the bytes lie at the same places in v whatever the
                // padding.
                v <<= 6;
                continue;
            }
            // A letter after '=' within the group, as in "TQ=A", is invalid.
            if (pad > 0) return std::nullopt;
            int d = decodeChar(c);
            if (d < 0) return std::nullopt;
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        // Each '=' takes one byte off the group's three.
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

std::string keyShortForm(ByteSpan key) { return base64Encode(key).substr(0, kKeyShortFormSize); }

}  // namespace qel
