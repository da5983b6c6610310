// The FEC decoder. The input describes a series of shards:
//
//   first byte: the decoder's starting counts: even -> FEC off (1, 1),
//               otherwise D = 4 + next % 61 and P = D / 2
//   then records, kind = byte % 4:
//     0, 1: a shard as anyone holding the datagram key could send it:
//           flags (1 byte): 0x01 parity, 0x02 a full 32-bit id (4 bytes LE),
//           else the previous id plus a signed byte; 0x04 another type
//           value (1 byte); then the content length (1 byte, times 6, so also
//           over the limit) and its bytes (the input's, zero-padded)
//     2:    a group from a real encoder: counts (1 byte: high bit -> any D in
//           1..20 and P in 1..10, else D = 4 + b % 61, P = D / 2; the first
//           group's counts hold for the whole input), a loss mask (8 bytes,
//           bit i % 64 drops shard i), a length seed (1 byte), order (1 byte:
//           odd -> the surviving shards in reverse)
//     3:    the previous shard again
//
// Checks: a decode never yields more than P contents, each at most one shard
// long; at most a few groups stay buffered; while only encoder groups were
// fed and the decoder uses the encoder's counts, every recovered content is
// exactly the content (zero-extended) of a data shard of that group. The
// decoder may spend at most 100 ms of CPU time on one input: a stall is a
// failure. (Only its own time counts, on this thread; building the encoder
// groups does not. The decoder is deterministic, so an input over the budget
// is run once more and fails only if it is over again: on a shared machine a
// single measurement can be inflated many times over.)
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "transport/fec.h"
#include "util/bytes.h"
#include "../fuzz_input.h"

namespace {

using namespace qel;

constexpr std::uint64_t kBudgetNs = 100'000'000;
constexpr int kMaxEncoderGroups = 24;  // bounds the work of building them

std::uint64_t cpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

using Reader = qel::fuzz::InputReader;

struct Checker {
    explicit Checker(FecDecoder& d) : decoder(d) {}

    FecDecoder& decoder;
    bool clean = true;                           // only encoder groups so far
    int encD = 0, encP = 0;                      // the encoder's counts
    std::map<std::uint32_t, std::vector<Bytes>> contents;  // X_c of the data shards of recent encoder groups
    std::uint64_t decodeNs = 0;  // CPU time spent in decode during this input

    void feed(std::span<const std::uint8_t> shard) {
        const std::uint64_t before = cpuNs();
        const auto results = decoder.decode(shard);
        decodeNs += cpuNs() - before;
        if (results.size() > static_cast<std::size_t>(decoder.parityShards())) std::abort();
        for (const auto& r : results) {
            if (r.size() > kMaxShardContent) std::abort();  // empty when the parity was empty
            if (clean && decoder.dataShards() == encD && decoder.parityShards() == encP &&
                !matchesGroup(loadLe32(shard.data()) / static_cast<std::uint32_t>(encD + encP), r))
                std::abort();
        }
        if (decoder.bufferedGroups() > 2 * (kFecWindowGroups + 1)) std::abort();
    }

    bool matchesGroup(std::uint32_t group, std::span<const std::uint8_t> r) const {
        const auto it = contents.find(group);
        if (it == contents.end()) return false;
        for (const auto& c : it->second) {
            if (c.size() > r.size()) continue;
            if (std::equal(c.begin(), c.end(), r.begin()) &&
                std::all_of(r.begin() + static_cast<std::ptrdiff_t>(c.size()), r.end(),
                            [](std::uint8_t b) { return b == 0; }))
                return true;
        }
        return false;
    }
};

// Runs one input; the decoder's CPU time in ns.
std::uint64_t runInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t first = in.byte();
    int d = 1, p = 1;
    if (first & 1) {
        d = 4 + in.byte() % 61;
        p = d / 2;
    }
    auto decoder = FecDecoder::create(d, p);
    if (!decoder) std::abort();
    Checker check(*decoder);

    std::unique_ptr<FecEncoder> encoder;
    int encoderGroups = 0;
    std::uint64_t nowMs = 0;
    std::uint32_t lastId = 0;
    Bytes last;
    Bytes shard;
    while (in.n > 0) {
        const std::uint8_t kind = in.byte();
        switch (kind % 4) {
        case 0:
        case 1: {
            check.clean = false;
            const std::uint8_t flags = in.byte();
            const std::uint32_t id = (flags & 0x02) ? in.le32()
                                                    : lastId + static_cast<std::uint32_t>(static_cast<std::int8_t>(in.byte()));
            std::uint16_t type = (flags & 0x01) ? kShardTypeParity : kShardTypeData;
            if (flags & 0x04) type = static_cast<std::uint16_t>(0x00F0 + in.byte() % 8);
            const std::size_t len = static_cast<std::size_t>(in.byte()) * 6;
            shard.assign(kShardHeaderSize + len, 0);
            storeLe32(shard.data(), id);
            storeLe16(shard.data() + 4, type);
            for (std::size_t i = 0; i < len && in.n > 0; ++i) shard[kShardHeaderSize + i] = in.byte();
            lastId = id;
            last = shard;
            check.feed(shard);
            break;
        }
        case 2: {
            const std::uint8_t counts = in.byte();
            Bytes mask(8);
            for (auto& b : mask) b = in.byte();
            const std::uint8_t lengthSeed = in.byte();
            const bool reverse = in.byte() & 1;
            if (!encoder) {
                int ed, ep;
                if (counts & 0x80) {
                    ed = 1 + counts % 20;
                    ep = 1 + (counts >> 2) % 10;
                } else {
                    ed = 4 + counts % 61;
                    ep = ed / 2;
                }
                encoder = FecEncoder::create(ed, ep);
                if (!encoder) std::abort();
                check.encD = ed;
                check.encP = ep;
            }
            if (++encoderGroups > kMaxEncoderGroups) break;
            const int ed = encoder->dataShards();
            const int ep = encoder->parityShards();
            std::vector<Bytes> shards;
            const std::uint32_t group = encoder->nextShardId() / static_cast<std::uint32_t>(ed + ep);
            auto& groupContents = check.contents[group];
            groupContents.clear();
            for (int c = 0; c < ed; ++c) {
                // Lengths vary within the group; contents come from the seed.
                const std::size_t kcpLen = (lengthSeed * 7u + static_cast<unsigned>(c) * 131u) % (kMaxShardKcpBytes + 1);
                Bytes s(kDataShardHeaderSize + kcpLen);
                for (std::size_t i = 0; i < kcpLen; ++i)
                    s[kDataShardHeaderSize + i] = static_cast<std::uint8_t>(lengthSeed + c * 31 + i * 7);
                nowMs += 1;
                const int due = encoder->encode(s, nowMs);
                groupContents.emplace_back(s.begin() + kShardHeaderSize, s.end());
                shards.push_back(std::move(s));
                if (c + 1 == ed && due == ep) {
                    std::vector<Bytes> parity(static_cast<std::size_t>(ep), Bytes(encoder->parityShardSize()));
                    std::vector<std::span<std::uint8_t>> out(parity.begin(), parity.end());
                    encoder->writeParity(out);
                    for (auto& q : parity) shards.push_back(std::move(q));
                }
            }
            std::vector<std::size_t> order;
            for (std::size_t i = 0; i < shards.size(); ++i)
                if (!(mask[(i % 64) / 8] & (1u << (i % 8)))) order.push_back(i);
            if (reverse) std::reverse(order.begin(), order.end());
            for (std::size_t i : order) {
                lastId = loadLe32(shards[i].data());
                last = shards[i];
                check.feed(shards[i]);
            }
            break;
        }
        default:
            if (!last.empty()) check.feed(last);
            break;
        }
    }
    return check.decodeNs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t first = runInput(data, size);
    if (first <= kBudgetNs) return 0;
    const std::uint64_t again = runInput(data, size);
    if (again > kBudgetNs) {
        std::fprintf(stderr, "fec_fuzz: the decoder took %llu and %llu ms on one input\n",
                     static_cast<unsigned long long>(first / 1'000'000),
                     static_cast<unsigned long long>(again / 1'000'000));
        std::abort();
    }
    return 0;
}
