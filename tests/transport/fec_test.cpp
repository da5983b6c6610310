// FEC: the Reed-Solomon code against known answers and a slow reference, the
// encoder's id sequence and 500 ms rule, and the decoder's grouping, window,
// duplicates, tuning and id wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "transport/fec.h"
#include "transport/reed_solomon.h"
#include "util/bytes.h"

namespace qel {
namespace {

// ------------------------------------------------------------- helpers

Bytes dataShard(std::uint32_t id, ByteSpan kcp) {
    Bytes s(kDataShardHeaderSize + kcp.size());
    storeLe32(s.data(), id);
    storeLe16(s.data() + 4, kShardTypeData);
    storeLe16(s.data() + 6, static_cast<std::uint16_t>(2 + kcp.size()));
    std::copy(kcp.begin(), kcp.end(), s.begin() + kDataShardHeaderSize);
    return s;
}

Bytes randomBytesFrom(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// The coded content X_c of a data shard: shardLen and the KCP bytes.
Bytes contentOf(ByteSpan shard) {
    return Bytes(shard.begin() + kShardHeaderSize, shard.end());
}

Bytes padded(Bytes b, std::size_t len) {
    b.resize(len, 0);
    return b;
}

// Runs a sender's encoder over the given KCP buffers, all close together in
// time, and returns every shard plaintext it produced in order.
std::vector<Bytes> encodeAll(FecEncoder& enc, const std::vector<Bytes>& kcpBuffers,
                             std::uint64_t startMs = 1000, std::uint64_t stepMs = 1) {
    std::vector<Bytes> out;
    std::uint64_t now = startMs;
    for (const auto& kcp : kcpBuffers) {
        Bytes shard(kDataShardHeaderSize + kcp.size());
        std::copy(kcp.begin(), kcp.end(), shard.begin() + kDataShardHeaderSize);
        int parity = enc.encode(shard, now);
        now += stepMs;
        out.push_back(shard);
        if (parity > 0) {
            std::vector<Bytes> ps(static_cast<std::size_t>(parity), Bytes(enc.parityShardSize()));
            std::vector<std::span<std::uint8_t>> spans(ps.begin(), ps.end());
            enc.writeParity(spans);
            for (auto& p : ps) out.push_back(std::move(p));
        }
    }
    return out;
}

std::vector<Bytes> collect(std::span<const std::span<const std::uint8_t>> r) {
    std::vector<Bytes> v;
    for (auto s : r) v.emplace_back(s.begin(), s.end());
    return v;
}

// ------------------------------------------------------ slow reference code

std::uint8_t refMul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        bool carry = a & 0x80;
        a = static_cast<std::uint8_t>(a << 1);
        if (carry) a ^= 0x1D;
        b >>= 1;
    }
    return r;
}

std::uint8_t refInv(std::uint8_t a) {
    for (int x = 1; x < 256; ++x)
        if (refMul(a, static_cast<std::uint8_t>(x)) == 1) return static_cast<std::uint8_t>(x);
    return 0;
}

using Matrix = std::vector<std::vector<std::uint8_t>>;

// Solves A x = B (A n x n, B n x m) by Gauss-Jordan elimination; false if singular.
bool refSolve(Matrix a, Matrix b, Matrix& x) {
    const std::size_t n = a.size();
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        while (pivot < n && a[pivot][col] == 0) ++pivot;
        if (pivot == n) return false;
        std::swap(a[col], a[pivot]);
        std::swap(b[col], b[pivot]);
        std::uint8_t inv = refInv(a[col][col]);
        for (auto& v : a[col]) v = refMul(v, inv);
        for (auto& v : b[col]) v = refMul(v, inv);
        for (std::size_t r = 0; r < n; ++r) {
            if (r == col || a[r][col] == 0) continue;
            std::uint8_t f = a[r][col];
            for (std::size_t c = 0; c < n; ++c) a[r][c] ^= refMul(f, a[col][c]);
            for (std::size_t c = 0; c < b[r].size(); ++c) b[r][c] ^= refMul(f, b[col][c]);
        }
    }
    x = std::move(b);
    return true;
}

// The S x D encoding matrix M = V x T^-1: M T = V, so M^T solves T^T Y = V^T.
Matrix refMatrix(int d, int p) {
    const auto s = static_cast<std::size_t>(d + p);
    const auto du = static_cast<std::size_t>(d);
    Matrix v(s, std::vector<std::uint8_t>(du));
    for (std::size_t r = 0; r < s; ++r) {
        std::uint8_t acc = 1;
        for (std::size_t c = 0; c < du; ++c) {
            v[r][c] = acc;
            acc = refMul(acc, static_cast<std::uint8_t>(r));
        }
    }
    Matrix tT(du, std::vector<std::uint8_t>(du)), vT(du, std::vector<std::uint8_t>(s));
    for (std::size_t r = 0; r < du; ++r)
        for (std::size_t c = 0; c < du; ++c) tT[c][r] = v[r][c];
    for (std::size_t r = 0; r < s; ++r)
        for (std::size_t c = 0; c < du; ++c) vT[c][r] = v[r][c];
    Matrix mT;
    EXPECT_TRUE(refSolve(tT, vT, mT));
    Matrix m(s, std::vector<std::uint8_t>(du));
    for (std::size_t r = 0; r < s; ++r)
        for (std::size_t c = 0; c < du; ++c) m[r][c] = mT[c][r];
    return m;
}

// ------------------------------------------------------------ known answers

nlohmann::json loadVectors() {
    std::ifstream in(QEL_TESTDATA_DIR "/reed_solomon.json");
    EXPECT_TRUE(in.good());
    return nlohmann::json::parse(in);
}

TEST(ReedSolomon, MatrixMatchesKnownParityRows) {
    auto vectors = loadVectors();
    ASSERT_EQ(vectors["matrices"].size(), 4u);
    for (const auto& m : vectors["matrices"]) {
        int d = m["data_shards"], p = m["parity_shards"];
        SCOPED_TRACE(testing::Message() << "D=" << d << " P=" << p);
        auto rs = ReedSolomon::create(d, p);
        ASSERT_TRUE(rs);
        for (int r = 0; r < d; ++r)
            for (int c = 0; c < d; ++c) ASSERT_EQ(rs->matrixRow(r)[static_cast<std::size_t>(c)], r == c ? 1 : 0);
        for (int j = 0; j < p; ++j) {
            auto row = rs->matrixRow(d + j);
            EXPECT_EQ(toHex(row), m["parity_rows"][static_cast<std::size_t>(j)].get<std::string>());
        }
    }
}

TEST(ReedSolomon, EncoderAndDecoderReproduceKnownShards) {
    auto vectors = loadVectors();
    ASSERT_EQ(vectors["cases"].size(), 9u);
    for (const auto& tc : vectors["cases"]) {
        SCOPED_TRACE(tc["name"].get<std::string>());
        int d = tc["data_shards"], p = tc["parity_shards"];
        std::vector<Bytes> data;
        for (const auto& h : tc["data"]) data.push_back(fromHex(h.get<std::string>()));
        // Each known data shard is an X_c: its own length, then the KCP bytes.
        std::vector<Bytes> kcp;
        for (const auto& x : data) kcp.emplace_back(x.begin() + 2, x.end());

        auto enc = FecEncoder::create(d, p);
        ASSERT_TRUE(enc);
        auto shards = encodeAll(*enc, kcp);
        ASSERT_EQ(shards.size(), static_cast<std::size_t>(d + p));
        for (int c = 0; c < d; ++c) EXPECT_EQ(contentOf(shards[static_cast<std::size_t>(c)]), data[static_cast<std::size_t>(c)]);
        for (int j = 0; j < p; ++j) {
            auto& ps = shards[static_cast<std::size_t>(d + j)];
            EXPECT_EQ(ps.size(), kShardHeaderSize + tc["shard_length"].get<std::size_t>());
            EXPECT_EQ(toHex(ByteSpan(ps).subspan(kShardHeaderSize)), tc["parity"][static_cast<std::size_t>(j)].get<std::string>());
        }

        for (const auto& er : tc["erasures"]) {
            std::vector<int> erased = er["erased"];
            auto dec = FecDecoder::create(d, p);
            ASSERT_TRUE(dec);
            std::vector<Bytes> got;
            for (int i = 0; i < d + p; ++i) {
                if (std::find(erased.begin(), erased.end(), i) != erased.end()) continue;
                auto r = collect(dec->decode(shards[static_cast<std::size_t>(i)]));
                got.insert(got.end(), r.begin(), r.end());
            }
            ASSERT_EQ(got.size(), er["recovered"].size());
            for (std::size_t k = 0; k < got.size(); ++k)
                EXPECT_EQ(toHex(got[k]), er["recovered"][k]["shard"].get<std::string>());
        }
    }
}

// ----------------------------------------------------------------- encoder

TEST(FecEncoder, IdsGroupsAndTheParityGapRule) {
    auto enc = FecEncoder::create(8, 4);
    ASSERT_TRUE(enc);
    Bytes shard(kDataShardHeaderSize + 24, 0x55);
    std::uint64_t now = 10'000;
    // Group 0: back to back; the eighth data shard brings parity ids 8..11.
    for (std::uint32_t i = 0; i < 8; ++i) {
        int parity = enc->encode(shard, now += 10);
        EXPECT_EQ(loadLe32(shard.data()), i);
        EXPECT_EQ(loadLe16(shard.data() + 4), kShardTypeData);
        EXPECT_EQ(loadLe16(shard.data() + 6), 26);
        EXPECT_EQ(parity, i == 7 ? 4 : 0);
    }
    std::vector<Bytes> ps(4, Bytes(enc->parityShardSize()));
    std::vector<std::span<std::uint8_t>> spans(ps.begin(), ps.end());
    enc->writeParity(spans);
    for (std::uint32_t j = 0; j < 4; ++j) {
        EXPECT_EQ(loadLe32(ps[j].data()), 8 + j);
        EXPECT_EQ(loadLe16(ps[j].data() + 4), kShardTypeParity);
    }
    EXPECT_EQ(enc->nextShardId(), 12u);

    // The gap between the seventh and eighth data shard decides; 500 ms is too long.
    struct Case {
        std::uint64_t gap;
        int parity;
    };
    std::uint32_t groupStart = 12;
    for (Case c : {Case{499, 4}, Case{500, 0}, Case{0, 4}, Case{100'000, 0}}) {
        SCOPED_TRACE(c.gap);
        for (int i = 0; i < 7; ++i) EXPECT_EQ(enc->encode(shard, now += 600), 0);  // slow start is fine
        EXPECT_EQ(enc->encode(shard, now += c.gap), c.parity);
        EXPECT_EQ(loadLe32(shard.data()), groupStart + 7);
        groupStart += 12;
        EXPECT_EQ(enc->nextShardId(), groupStart);  // skipped parity still uses its ids
    }
}

TEST(FecEncoder, ParityLengthIsTheLongestContent) {
    auto enc = FecEncoder::create(8, 4);
    std::vector<Bytes> kcp{Bytes(100, 1)};
    for (int i = 0; i < 7; ++i) kcp.push_back(Bytes(40, 2));
    auto shards = encodeAll(*enc, kcp);
    ASSERT_EQ(shards.size(), 12u);
    for (std::size_t j = 8; j < 12; ++j) EXPECT_EQ(shards[j].size(), 6u + 102u);
}

// The encoder keeps no shards, only the parity of its open group: whatever
// came before (a longer group, a group whose parity was skipped), a group's
// parity is that of a fresh encoder given the same shards.
TEST(FecEncoder, EachGroupsParityStartsFromNothing) {
    std::vector<Bytes> group;
    for (std::size_t i = 0; i < 4; ++i) group.push_back(Bytes(30 + 11 * i, static_cast<std::uint8_t>(0x21 * (i + 1))));
    auto fresh = FecEncoder::create(4, 2);
    const auto expected = encodeAll(*fresh, group);
    ASSERT_EQ(expected.size(), 6u);

    auto enc = FecEncoder::create(4, 2);
    encodeAll(*enc, std::vector<Bytes>(4, Bytes(900, 0xEE)));             // parity written
    encodeAll(*enc, std::vector<Bytes>(4, Bytes(700, 0x3C)), 10'000, 600);  // parity skipped: the gap is too long
    const auto got = encodeAll(*enc, group, 20'000);
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t j = 4; j < 6; ++j)
        EXPECT_EQ(toHex(ByteSpan(got[j]).subspan(kShardHeaderSize)), toHex(ByteSpan(expected[j]).subspan(kShardHeaderSize)));
}

TEST(FecEncoder, RefusesOversizedBuffersAndBadCounts) {
    auto enc = FecEncoder::create(4, 2);
    Bytes tooBig(kDataShardHeaderSize + kMaxShardKcpBytes + 1);
    EXPECT_EQ(enc->encode(tooBig, 0), -1);
    Bytes tooSmall(kDataShardHeaderSize - 1);
    EXPECT_EQ(enc->encode(tooSmall, 0), -1);
    EXPECT_EQ(enc->nextShardId(), 0u);
    Bytes biggest(kDataShardHeaderSize + kMaxShardKcpBytes);
    EXPECT_EQ(enc->encode(biggest, 0), 0);
    EXPECT_FALSE(FecEncoder::create(0, 1));
    EXPECT_FALSE(FecEncoder::create(1, 0));
    EXPECT_FALSE(FecEncoder::create(200, 57));
    EXPECT_TRUE(FecEncoder::create(200, 56));
}

// ----------------------------------------------------------------- decoder

struct Group12 {
    std::vector<Bytes> kcp;
    std::vector<Bytes> shards;  // 8 data then 4 parity
};

Group12 makeGroup(FecEncoder& enc, std::mt19937& rng) {
    Group12 g;
    for (int i = 0; i < 8; ++i) g.kcp.push_back(randomBytesFrom(rng, 24 + rng() % 300));
    g.shards = encodeAll(enc, g.kcp);
    return g;
}

TEST(FecDecoder, DuplicatesAreCountedOnce) {
    std::mt19937 rng(7);
    auto enc = FecEncoder::create(8, 4);
    auto g = makeGroup(*enc, rng);
    auto dec = FecDecoder::create(8, 4);
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(dec->decode(g.shards[static_cast<std::size_t>(i)]).empty());
    // Seven held: the same shards again must not complete the group.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(dec->decode(g.shards[static_cast<std::size_t>(i)]).empty());
    auto r = collect(dec->decode(g.shards[9]));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], padded(contentOf(g.shards[7]), r[0].size()));
    // Once decoded the group is empty: the late shard and the rest recover nothing more.
    for (std::size_t i : {7u, 8u, 10u, 11u, 9u}) EXPECT_TRUE(dec->decode(g.shards[i]).empty());
}

TEST(FecDecoder, GroupsMoreThanThreeBehindTheNewestAreDropped) {
    struct Case {
        std::uint32_t newestGroup;
        bool recovers;
    };
    for (Case c : {Case{1, true}, Case{3, true}, Case{4, false}, Case{9, false}}) {
        SCOPED_TRACE(c.newestGroup);
        std::mt19937 rng(11);
        auto enc = FecEncoder::create(8, 4);
        auto g = makeGroup(*enc, rng);
        auto dec = FecDecoder::create(8, 4);
        for (int i = 0; i < 7; ++i) dec->decode(g.shards[static_cast<std::size_t>(i)]);
        // One shard of a later group moves the newest group on.
        Bytes later = dataShard(c.newestGroup * 12, Bytes(24, 9));
        EXPECT_TRUE(dec->decode(later).empty());
        auto r = dec->decode(g.shards[8]);
        EXPECT_EQ(r.size(), c.recovers ? 1u : 0u);
    }
}

TEST(FecDecoder, OlderGroupsDoNotMoveTheNewest) {
    std::mt19937 rng(3);
    auto enc = FecEncoder::create(8, 4, 12 * 10);
    auto g = makeGroup(*enc, rng);  // group 10
    auto dec = FecDecoder::create(8, 4);
    for (int i = 0; i < 7; ++i) dec->decode(g.shards[static_cast<std::size_t>(i)]);
    // A late shard of group 2 is stored and dropped at once; group 10 stays newest.
    EXPECT_TRUE(dec->decode(dataShard(2 * 12, Bytes(24, 1))).empty());
    EXPECT_EQ(dec->bufferedGroups(), 1u);
    EXPECT_EQ(dec->decode(g.shards[11]).size(), 1u);
}

TEST(FecDecoder, IgnoresIdsAtOrAboveTheLimitAndOtherShardTypes) {
    auto dec = FecDecoder::create(8, 4);
    const std::uint32_t w = fecIdLimit(12);
    EXPECT_EQ(w, 4294967292u);
    EXPECT_TRUE(dec->decode(dataShard(w, Bytes(24))).empty());
    EXPECT_TRUE(dec->decode(dataShard(0xFFFFFFFFu, Bytes(24))).empty());
    Bytes oob = dataShard(0, Bytes(24));
    storeLe16(oob.data() + 4, kShardTypeOutOfBand);
    EXPECT_TRUE(dec->decode(oob).empty());
    EXPECT_TRUE(dec->decode(Bytes(5)).empty());
    EXPECT_EQ(dec->bufferedGroups(), 0u);
    EXPECT_FALSE(dec->tuning());
}

TEST(FecDecoder, RecoversAcrossTheIdWrap) {
    std::mt19937 rng(5);
    const std::uint32_t w = fecIdLimit(12);
    auto enc = FecEncoder::create(8, 4, w - 12);
    auto last = makeGroup(*enc, rng);
    EXPECT_EQ(loadLe32(last.shards[11].data()), w - 1);
    EXPECT_EQ(enc->nextShardId(), 0u);
    auto first = makeGroup(*enc, rng);
    EXPECT_EQ(loadLe32(first.shards[0].data()), 0u);

    auto dec = FecDecoder::create(8, 4);
    std::vector<Bytes> got;
    auto feed = [&](const Group12& g, std::initializer_list<std::size_t> lost) {
        for (std::size_t i = 0; i < 12; ++i) {
            if (std::find(lost.begin(), lost.end(), i) != lost.end()) continue;
            auto r = collect(dec->decode(g.shards[i]));
            got.insert(got.end(), r.begin(), r.end());
        }
    };
    feed(last, {0, 5});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], padded(contentOf(last.shards[0]), got[0].size()));
    got.clear();
    feed(first, {3});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], padded(contentOf(first.shards[3]), got[0].size()));
}

// Shards left in the last group before the wrap must not mix with the shards of
// that group number one id cycle later.
TEST(FecDecoder, StaleGroupsDoNotSurviveTheWrap) {
    std::mt19937 rng(9);
    const std::uint32_t w = fecIdLimit(12);
    const std::uint32_t lastGroup = w / 12 - 1;
    auto enc = FecEncoder::create(8, 4, w - 12);
    auto old = makeGroup(*enc, rng);
    auto dec = FecDecoder::create(8, 4);
    for (std::size_t i = 8; i < 12; ++i) dec->decode(old.shards[i]);  // four parity, kept
    // The sender goes on through a whole id cycle; the newest group follows it.
    for (std::uint32_t group = 0; group < lastGroup; group += (1u << 26)) dec->decode(dataShard(group * 12, Bytes(24)));
    dec->decode(dataShard((lastGroup - 1) * 12, Bytes(24)));

    auto enc2 = FecEncoder::create(8, 4, w - 12);
    auto fresh = makeGroup(*enc2, rng);
    std::vector<Bytes> got;
    for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u}) {
        auto r = collect(dec->decode(fresh.shards[i]));
        got.insert(got.end(), r.begin(), r.end());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], padded(contentOf(fresh.shards[7]), got[0].size()));
}

// Moves a decoder's newest group from 0 to `target` in steps well below half
// the id cycle, as the shards of a long session would.
void walkNewestTo(FecDecoder& dec, std::uint32_t groupSize, std::uint32_t target) {
    for (std::uint32_t group = 0; group < target; group += (1u << 24)) dec.decode(dataShard(group * groupSize, Bytes(24)));
    dec.decode(dataShard(target * groupSize, Bytes(24)));
}

// Every group size a sender makes (D of 4..64 and P = D / 2; parity that
// follows loss skips parity shards but not their ids), with the newest group
// just past the id wrap: the group three behind it still recovers and the one
// four behind is dropped, wherever the wrap falls between them. Where S divides
// 2^32 (16 and 64) the wrap comes S ids before 2^32.
TEST(FecDecoder, WindowHoldsAcrossTheWrapForEveryGroupSize) {
    std::mt19937 rng(13);
    for (int d = kMinFecDataShards; d <= kMaxFecDataShards; ++d) {
        const int p = d / 2;
        const auto s = static_cast<std::uint32_t>(d + p);
        const std::uint32_t groups = fecIdLimit(d + p) / s;
        for (bool adaptive : {false, true}) {
            for (std::uint32_t newest = 0; newest < 4; ++newest) {
                SCOPED_TRACE(testing::Message() << "D=" << d << " adaptive=" << adaptive << " newest group " << newest);
                // Seven groups up to the newest; parity that follows loss gives
                // the first two all P, the others fewer at this loss.
                const std::uint32_t first = (newest + groups - 6) % groups;
                auto enc = FecEncoder::create(d, p, first * s);
                ASSERT_TRUE(enc);
                enc->setAdaptiveParity(adaptive);
                enc->setLossEstimate(0.25);
                std::vector<std::vector<Bytes>> g(7);
                bool skipped = false;
                for (std::uint32_t k = 0; k < 7; ++k) {
                    std::vector<Bytes> kcp;
                    for (int i = 0; i < d; ++i) kcp.push_back(randomBytesFrom(rng, 24 + rng() % 40));
                    g[k] = encodeAll(*enc, kcp);
                    ASSERT_GT(g[k].size(), static_cast<std::size_t>(d));
                    skipped |= g[k].size() < s;
                    for (std::size_t i = 0; i < g[k].size(); ++i)
                        ASSERT_EQ(loadLe32(g[k][i].data()), (first + k) % groups * s + i);
                }
                EXPECT_EQ(skipped, adaptive);

                auto dec = FecDecoder::create(d, p);
                walkNewestTo(*dec, s, (first + groups - 1) % groups);
                const std::size_t dropped = 2, kept = 3;  // four and three groups behind g[6]
                for (std::size_t k : {dropped, kept})
                    for (std::size_t i = 1; i < static_cast<std::size_t>(d); ++i) EXPECT_TRUE(dec->decode(g[k][i]).empty());
                EXPECT_TRUE(dec->decode(g[6][0]).empty());
                EXPECT_EQ(dec->bufferedGroups(), 2u);
                EXPECT_TRUE(dec->decode(g[dropped][static_cast<std::size_t>(d)]).empty());
                auto r = collect(dec->decode(g[kept][static_cast<std::size_t>(d)]));
                EXPECT_EQ(r.size(), 1u);
                if (r.size() == 1) {
                    EXPECT_EQ(r[0], padded(contentOf(g[kept][0]), r[0].size()));
                }
            }
        }
    }
}

// A decoder whose first shards lie in the upper half of the id range (one
// created late in a long session) takes its window from them.
TEST(FecDecoder, NewDecoderStartsItsWindowAtTheFirstShard) {
    struct Case {
        int d;
        std::uint32_t atLeast;  // the first id: the first group start from here
    };
    for (Case c : {Case{8, 0x7FFFFF00u}, Case{8, 0x80000000u}, Case{8, 0xC0000000u}, Case{8, fecIdLimit(12) - 12},
                   Case{11, 0x80000000u}, Case{43, 0xFFFF0000u}, Case{64, 0x90000000u}}) {
        const int p = c.d / 2;
        const auto s = static_cast<std::uint32_t>(c.d + p);
        const auto start = static_cast<std::uint32_t>((std::uint64_t{c.atLeast} + s - 1) / s * s);
        SCOPED_TRACE(testing::Message() << "D=" << c.d << " first id " << start);
        std::mt19937 rng(c.atLeast);
        auto enc = FecEncoder::create(c.d, p, start);
        ASSERT_EQ(enc->nextShardId(), start);
        std::vector<Bytes> kcp;
        for (int i = 0; i < 2 * c.d; ++i) kcp.push_back(randomBytesFrom(rng, 24 + rng() % 60));
        auto shards = encodeAll(*enc, kcp);
        ASSERT_EQ(shards.size(), 2 * s);

        // Each group loses its second data shard and gets it back from the parity.
        auto dec = FecDecoder::create(c.d, p);
        std::vector<Bytes> got;
        for (std::size_t i = 0; i < shards.size(); ++i) {
            if (i % s == 1) continue;
            auto r = collect(dec->decode(shards[i]));
            got.insert(got.end(), r.begin(), r.end());
        }
        EXPECT_EQ(got.size(), 2u);
        if (got.size() != 2) continue;
        EXPECT_EQ(got[0], padded(contentOf(shards[1]), got[0].size()));
        EXPECT_EQ(got[1], padded(contentOf(shards[s + 1]), got[1].size()));
    }
}

TEST(FecDecoder, ReceiverWithoutFecTunesToTheSenderAtShard20) {
    std::mt19937 rng(1);
    auto enc = FecEncoder::create(8, 4);
    std::vector<Bytes> kcp;
    for (int i = 0; i < 40; ++i) kcp.push_back(randomBytesFrom(rng, 24 + rng() % 100));
    auto shards = encodeAll(*enc, kcp);
    ASSERT_EQ(shards.size(), 60u);

    auto dec = FecDecoder::create(1, 1);
    for (std::uint32_t id = 0; id < 20; ++id) {
        EXPECT_TRUE(dec->decode(shards[id]).empty());
        EXPECT_EQ(dec->dataShards(), 1) << id;
    }
    dec->decode(shards[20]);
    EXPECT_EQ(dec->dataShards(), 8);
    EXPECT_EQ(dec->parityShards(), 4);
    EXPECT_FALSE(dec->tuning());
    // Group 2 (ids 24..35) now recovers its losses.
    for (std::uint32_t id = 21; id < 36; ++id) {
        if (id == 26 || id == 30) continue;
        auto r = collect(dec->decode(shards[id]));
        if (id == 33) {
            ASSERT_EQ(r.size(), 2u);
            EXPECT_EQ(r[0], padded(contentOf(shards[26]), r[0].size()));
            EXPECT_EQ(r[1], padded(contentOf(shards[30]), r[1].size()));
        } else {
            EXPECT_TRUE(r.empty()) << id;
        }
    }
}

TEST(FecDecoder, RetunesWhenTheSenderUsesOtherCountsAndNotOtherwise) {
    struct Case {
        int senderD, senderP, receiverD, receiverP;
    };
    for (Case c : {Case{4, 2, 8, 4}, Case{10, 5, 8, 4}, Case{8, 4, 8, 4}, Case{64, 32, 1, 1}, Case{5, 2, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.senderD << "/" << c.senderP << " to " << c.receiverD << "/" << c.receiverP);
        std::mt19937 rng(4);
        auto enc = FecEncoder::create(c.senderD, c.senderP);
        std::vector<Bytes> kcp;
        for (int i = 0; i < 4 * c.senderD; ++i) kcp.push_back(randomBytesFrom(rng, 30));
        auto shards = encodeAll(*enc, kcp);
        auto dec = FecDecoder::create(c.receiverD, c.receiverP);
        bool everTuned = false;
        for (auto& s : shards) {
            dec->decode(s);
            everTuned |= dec->tuning();
        }
        EXPECT_EQ(dec->dataShards(), c.senderD);
        EXPECT_EQ(dec->parityShards(), c.senderP);
        EXPECT_FALSE(dec->tuning());
        EXPECT_EQ(everTuned, c.senderD != c.receiverD || c.senderP != c.receiverP);
    }
}

// Random codes, contents, losses, duplicates and arrival orders: the encoder's
// parity equals the slow reference's, and whatever the decoder hands back is
// exactly the lost content, recovered once D shards of the group have arrived.
TEST(FecDecoder, RandomizedAgainstSlowReference) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 150; ++round) {
        const int d = 1 + static_cast<int>(rng() % 20);
        const int p = 1 + static_cast<int>(rng() % 10);
        const auto s = static_cast<std::size_t>(d + p);
        SCOPED_TRACE(testing::Message() << "round " << round << " D=" << d << " P=" << p);
        const std::uint32_t group = rng() % 1000;
        auto enc = FecEncoder::create(d, p, group * static_cast<std::uint32_t>(s));
        std::vector<Bytes> kcp;
        for (int i = 0; i < d; ++i) kcp.push_back(randomBytesFrom(rng, rng() % 200));
        auto shards = encodeAll(*enc, kcp);
        ASSERT_EQ(shards.size(), s);

        // Parity from the reference matrix.
        Matrix m = refMatrix(d, p);
        std::size_t longest = 0;
        for (int c = 0; c < d; ++c) longest = std::max(longest, shards[static_cast<std::size_t>(c)].size() - kShardHeaderSize);
        std::vector<Bytes> content(s);
        for (int c = 0; c < d; ++c) content[static_cast<std::size_t>(c)] = padded(contentOf(shards[static_cast<std::size_t>(c)]), longest);
        for (std::size_t j = 0; j < static_cast<std::size_t>(p); ++j) {
            Bytes expect(longest, 0);
            for (std::size_t c = 0; c < static_cast<std::size_t>(d); ++c)
                for (std::size_t k = 0; k < longest; ++k) expect[k] ^= refMul(m[static_cast<std::size_t>(d) + j][c], content[c][k]);
            ASSERT_EQ(contentOf(shards[static_cast<std::size_t>(d) + j]), expect);
            content[static_cast<std::size_t>(d) + j] = expect;
        }

        // Lose up to P shards, duplicate a few, shuffle the rest.
        std::vector<std::size_t> order(s);
        for (std::size_t i = 0; i < s; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        order.resize(s - rng() % static_cast<std::size_t>(p + 1));
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) order.insert(order.begin() + static_cast<long>(rng() % order.size()), order[rng() % order.size()]);

        // What the reference expects: shards are collected until D distinct ones
        // are held; then the data shards not among them are rebuilt from them and
        // collection starts afresh (later arrivals may complete the group again).
        std::vector<std::size_t> expected;
        std::vector<std::size_t> held;
        for (auto i : order) {
            if (std::find(held.begin(), held.end(), i) != held.end()) continue;
            held.push_back(i);
            if (held.size() < static_cast<std::size_t>(d)) continue;
            std::vector<std::size_t> missing;
            for (std::size_t c = 0; c < static_cast<std::size_t>(d); ++c)
                if (std::find(held.begin(), held.end(), c) == held.end()) missing.push_back(c);
            if (!missing.empty()) {
                Matrix a, b, x;
                for (auto h : held) {
                    a.push_back(m[h]);
                    b.push_back(content[h]);
                }
                ASSERT_TRUE(refSolve(a, b, x));
                for (auto c : missing) ASSERT_EQ(x[c], content[c]);
            }
            expected.insert(expected.end(), missing.begin(), missing.end());
            held.clear();
        }

        auto dec = FecDecoder::create(d, p);
        std::vector<Bytes> got;
        for (auto i : order) {
            auto r = collect(dec->decode(shards[i]));
            got.insert(got.end(), r.begin(), r.end());
        }
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(got[k], content[expected[k]]);
    }
}

// Any counts a sender uses are learnt by a receiver that starts from 1/1, even
// with loss.
TEST(FecDecoder, TuningFindsRandomSenderCountsUnderLoss) {
    std::mt19937 rng(77);
    for (int round = 0; round < 40; ++round) {
        const int d = 4 + static_cast<int>(rng() % 61);
        const int p = d / 2;
        SCOPED_TRACE(testing::Message() << "D=" << d << " P=" << p);
        auto enc = FecEncoder::create(d, p);
        std::vector<Bytes> kcp(static_cast<std::size_t>(40 * d), Bytes(24, 0));
        auto shards = encodeAll(*enc, kcp);
        auto dec = FecDecoder::create(1, 1);
        for (auto& sh : shards)
            if (rng() % 33 != 0) dec->decode(sh);
        EXPECT_EQ(dec->dataShards(), d);
        EXPECT_EQ(dec->parityShards(), p);
    }
}

// Counts that no sender uses are never learnt, whatever the shard ids say:
// a stream of shards laid out as 254 data and 2 parity shards per group (which
// would have the receiver build and invert a 254 x 254 code) leaves the
// decoder at its counts, and so do the counts of the other senders no sender
// makes.
TEST(FecDecoder, CountsNoSenderUsesAreNeverLearnt) {
    struct Case {
        int d, p;
    };
    for (Case c : {Case{254, 2}, Case{3, 1}, Case{8, 3}, Case{8, 5}, Case{65, 32}, Case{2, 1}}) {
        SCOPED_TRACE(testing::Message() << c.d << "/" << c.p);
        auto enc = FecEncoder::create(c.d, c.p);
        ASSERT_TRUE(enc);
        std::vector<Bytes> kcp(static_cast<std::size_t>(3 * c.d), Bytes(24, 7));
        auto shards = encodeAll(*enc, kcp);
        for (auto [startD, startP] : {std::pair{8, 4}, std::pair{1, 1}}) {
            auto dec = FecDecoder::create(startD, startP);
            for (auto& sh : shards) dec->decode(sh);
            EXPECT_EQ(dec->dataShards(), startD);
            EXPECT_EQ(dec->parityShards(), startP);
        }
    }
}

// The code of each pair of counts is built once and shared by every coder.
TEST(ReedSolomon, CodesAreBuiltOncePerCounts) {
    auto a = ReedSolomon::create(64, 32);
    auto b = ReedSolomon::create(64, 32);
    auto other = ReedSolomon::create(8, 4);
    ASSERT_TRUE(a && b && other);
    EXPECT_EQ(a->matrixRow(70).data(), b->matrixRow(70).data());
    EXPECT_NE(a->matrixRow(0).data(), other->matrixRow(0).data());
}

}  // namespace
}  // namespace qel
