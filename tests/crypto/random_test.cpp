#include "crypto/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace qel {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(Random, RandIntSingleValueRange) {
    for (std::int64_t v : {kMin, kMin + 1, std::int64_t{-1}, std::int64_t{0}, std::int64_t{412}, kMax})
        for (int i = 0; i < 10; ++i) EXPECT_EQ(randInt(v, v), v);
}

TEST(Random, RandIntStaysInRangeAndReachesBothEnds) {
    struct Case {
        std::int64_t lo, hi;
        bool small;  // small enough to expect every value in 4000 draws
    };
    const std::vector<Case> cases = {
        {0, 1, true},           {-5, 5, true},          {0, 412, false},
        {kMin, kMin + 3, true}, {kMax - 3, kMax, true}, {-2, 1, true},
        {kMin, kMax, false},    {kMin, -1, false},      {0, kMax, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
        std::set<std::int64_t> seen;
        for (int i = 0; i < 4000; ++i) {
            std::int64_t v = randInt(c.lo, c.hi);
            ASSERT_GE(v, c.lo);
            ASSERT_LE(v, c.hi);
            seen.insert(v);
        }
        if (c.small) {
            EXPECT_EQ(static_cast<std::uint64_t>(seen.size()),
                      static_cast<std::uint64_t>(c.hi) - static_cast<std::uint64_t>(c.lo) + 1);
        } else {
            EXPECT_GT(seen.size(), 300u);
        }
    }
    // Across the whole 64-bit range both signs turn up.
    bool negative = false, positive = false;
    for (int i = 0; i < 200; ++i) {
        std::int64_t v = randInt(kMin, kMax);
        negative |= v < 0;
        positive |= v > 0;
    }
    EXPECT_TRUE(negative && positive);
}

TEST(Random, RandIntReversedRangeGivesLo) {
    EXPECT_EQ(randInt(5, 4), 5);
    EXPECT_EQ(randInt(kMax, kMin), kMax);
}

// Chi-square over ten values; 80 is far beyond any plausible statistic for 9
// degrees of freedom (p below 1e-12), so only a real bias trips it.
TEST(Random, RandIntRoughlyUniform) {
    constexpr int kDraws = 100000;
    std::array<int, 10> counts{};
    for (int i = 0; i < kDraws; ++i) ++counts[static_cast<std::size_t>(randInt(-3, 6) + 3)];
    double chi2 = 0;
    const double expected = kDraws / 10.0;
    for (int c : counts) chi2 += (c - expected) * (c - expected) / expected;
    EXPECT_LT(chi2, 80.0);
}

// A range of about two thirds of 2^64: reducing a 64-bit draw modulo its width
// would put about two thirds of the draws into the lower half.
TEST(Random, RandIntHasNoModuloBias) {
    const std::uint64_t width = 0xAAAAAAAAAAAAAAABull;
    const std::int64_t lo = kMin;
    const std::int64_t hi = static_cast<std::int64_t>(static_cast<std::uint64_t>(kMin) + width - 1);
    const std::uint64_t half = width / 2;
    constexpr int kDraws = 20000;
    int lower = 0;
    for (int i = 0; i < kDraws; ++i) {
        std::uint64_t offset = static_cast<std::uint64_t>(randInt(lo, hi)) - static_cast<std::uint64_t>(lo);
        ASSERT_LT(offset, width);
        lower += offset < half;
    }
    double fraction = static_cast<double>(lower) / kDraws;
    EXPECT_NEAR(fraction, 0.5, 0.05);
}

TEST(Random, RandomBytesLookRandom) {
    // Covers requests across the generator's internal blocks and its re-seeding.
    std::vector<std::uint8_t> big(3 << 20);
    randomBytes(big);
    std::array<double, 256> counts{};
    for (std::uint8_t b : big) ++counts[b];
    double expected = static_cast<double>(big.size()) / 256;
    double chi2 = 0;
    for (double c : counts) chi2 += (c - expected) * (c - expected) / expected;
    EXPECT_LT(chi2, 500.0);  // 255 degrees of freedom: mean 255, deviation about 23

    std::set<std::vector<std::uint8_t>> nonces;
    for (int i = 0; i < 1000; ++i) {
        std::vector<std::uint8_t> n(12);
        randomBytes(n);
        nonces.insert(n);
    }
    EXPECT_EQ(nonces.size(), 1000u);
    randomBytes(std::span<std::uint8_t>{});  // an empty request is fine
}

TEST(Random, OsRandomBytesAndThreadsDiffer) {
    std::array<std::uint8_t, 64> a{}, b{};
    osRandomBytes(a);
    osRandomBytes(b);
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));

    std::array<std::uint8_t, 32> mine{}, theirs{};
    randomBytes(mine);
    std::thread t([&] { randomBytes(theirs); });
    t.join();
    EXPECT_NE(mine, theirs);
}

}  // namespace
}  // namespace qel
