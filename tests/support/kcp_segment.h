// KCP segments written byte by byte, as a peer puts them on the wire, for
// tests that feed an engine or a session by hand.
#pragma once

#include <cstdint>

#include "util/bytes.h"

namespace qel::test {

struct KcpSegmentHeader {
    std::uint32_t conv = 0;
    std::uint8_t cmd = 0, frg = 0;
    std::uint16_t wnd = 0;
    std::uint32_t ts = 0, sn = 0, una = 0;
};

// Appends the 24-byte header (its length field from `data`) and `data`.
inline void appendKcpSegment(Bytes& out, const KcpSegmentHeader& h, ByteSpan data) {
    const std::size_t at = out.size();
    out.resize(at + 24);
    storeLe32(&out[at], h.conv);
    out[at + 4] = h.cmd;
    out[at + 5] = h.frg;
    storeLe16(&out[at + 6], h.wnd);
    storeLe32(&out[at + 8], h.ts);
    storeLe32(&out[at + 12], h.sn);
    storeLe32(&out[at + 16], h.una);
    storeLe32(&out[at + 20], static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

}  // namespace qel::test
