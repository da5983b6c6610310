// Reads a fuzzer's input as a sequence of choices; past the end, every read
// gives zeros (or nothing), so a harness never runs out of input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::fuzz {

struct InputReader {
    const std::uint8_t* p;
    std::size_t n;

    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    std::uint32_t le32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return v;
    }
    std::span<const std::uint8_t> take(std::size_t want) {
        want = std::min(want, n);
        std::span<const std::uint8_t> s(p, want);
        p += want;
        n -= want;
        return s;
    }
};

}  // namespace qel::fuzz
