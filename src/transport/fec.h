// Forward error correction of the datagram layer.
//
// Outbound, FecEncoder frames every KCP buffer as a data shard
//   shardId (LE32) | 0x00F1 (LE16) | shardLen (LE16) = 2 + KCP bytes | KCP bytes
// and, when the D-th data shard of a group follows the previous one within
// 500 ms, yields the P parity shards of the group
//   shardId (LE32) | 0x00F2 (LE16) | L parity bytes
// where the coded content X_c of data shard c is its bytes from shardLen on,
// zero-extended to L, the longest of the group. Ids run from 0 and wrap at W,
// the largest multiple of S = D + P not above 2^32 - 1; group g owns the ids
// g*S .. g*S + S - 1, data first.
//
// Inbound, FecDecoder collects the data and parity shards of the newest group
// and the three before it (group distances count modulo W / S, the groups of
// an id cycle; the first shard seen gives the newest group) and, once a group
// holds D of them, rebuilds its missing data shards.
// It learns the sender's D and P from the shards themselves (a receiver with
// FEC off starts from D = P = 1), taking only counts that a sender makes: D in
// 4..64 and P = D / 2. (Counts that a sender chooses freely would let anyone
// holding the datagram key make the receiver build and invert codes of up to
// 256 shards at will.)
//
// Both are pure and clock-free (the sender's clock is passed in); one instance
// per session, used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "transport/reed_solomon.h"

namespace qel {

inline constexpr std::uint16_t kShardTypeData = 0x00F1;
inline constexpr std::uint16_t kShardTypeParity = 0x00F2;
inline constexpr std::uint16_t kShardTypeOutOfBand = 0x00F3;

inline constexpr std::size_t kShardHeaderSize = 6;      // shardId + shardType
inline constexpr std::size_t kDataShardHeaderSize = 8;  // + shardLen
// The largest coded content of a shard: a 1472-byte datagram less the envelope
// (28 bytes) and the shard header.
inline constexpr std::size_t kMaxShardContent = 1472 - 28 - kShardHeaderSize;  // 1438
inline constexpr std::size_t kMaxShardKcpBytes = kMaxShardContent - 2;        // 1436

// The shard counts a sender uses: D in 4..64, P = D / 2.
inline constexpr int kMinFecDataShards = 4;
inline constexpr int kMaxFecDataShards = 64;
inline constexpr bool isSenderFecCounts(int dataShards, int parityShards) {
    return dataShards >= kMinFecDataShards && dataShards <= kMaxFecDataShards && parityShards == dataShards / 2;
}

inline constexpr std::size_t kFecHistorySize = 258;
// Parity is sent only when the D-th data shard follows the (D-1)-th within this.
inline constexpr std::uint64_t kParityGapMs = 500;
// Buffered groups more than this many groups behind the newest are dropped.
inline constexpr std::uint32_t kFecWindowGroups = 3;
// With parity that follows loss: how often two whole groups are sent.
inline constexpr std::uint64_t kWholeGroupsEveryMs = 5000;
// Parity shards per group, on average, for each data shard the link loses.
inline constexpr double kParityPerLoss = 1.0;

// W: ids run from 0 to W - 1.
std::uint32_t fecIdLimit(int totalShards);

class FecEncoder {
public:
    // None unless 1 <= D, 1 <= P and D + P <= 256. firstShardId (rounded down to
    // a group start below W) lets tests start near the wrap; sessions start at 0.
    static std::unique_ptr<FecEncoder> create(int dataShards, int parityShards,
                                              std::uint32_t firstShardId = 0);

    int dataShards() const { return d_; }
    int parityShards() const { return p_; }
    std::uint32_t nextShardId() const { return nextId_; }

    // Frames the next data shard in place: `shard` is kDataShardHeaderSize free
    // bytes followed by the KCP bytes (at most kMaxShardKcpBytes); the header is
    // written into the free bytes. nowMs is the sender's monotonic clock in ms.
    // The shard is added to its group's parity where it lies and not kept, so
    // the caller may overwrite it (seal it in place) at once. Returns the
    // number of parity shards now due: P when this shard completed its group
    // within the 500 ms rule, else 0 (a completed group without parity still
    // consumes its P ids). -1 (nothing done) when the size is out of range.
    // With parity that follows loss, the count due is p <= P instead (below).
    int encode(std::span<std::uint8_t> shard, std::uint64_t nowMs);

    // Plaintext size of each due parity shard: 6 + L.
    std::size_t parityShardSize() const { return kShardHeaderSize + parityLen_; }

    // Writes the due parity shards, header included: out has as many entries
    // as encode returned, each at least parityShardSize() bytes. Valid only
    // right after encode returned them.
    void writeParity(std::span<const std::span<std::uint8_t>> out);

    // Parity that follows loss: each group, decided when it starts, gets only
    // its first p of the P parity shards (the ids of the rest are skipped, as
    // for a group without parity), p about the shards that `loss`
    // (the fraction the link loses) costs a group, on average over groups:
    // none on a clean link, all P at half lost. Once every few seconds of parity,
    // two groups in a row get all P, so that a receiver that has to learn the
    // sender's shard counts sees whole runs of both kinds. Off: every group
    // gets all P (the 500 ms rule holds either way).
    void setAdaptiveParity(bool on) { adaptive_ = on; }
    void setLossEstimate(double loss) { loss_ = loss; }

private:
    FecEncoder(std::unique_ptr<ReedSolomon> rs, std::uint32_t firstShardId);
    std::uint32_t takeIds(std::uint32_t count);
    int parityForGroup(std::uint64_t nowMs);

    std::unique_ptr<ReedSolomon> rs_;
    int d_;
    int p_;
    std::uint32_t limit_;  // W
    std::uint32_t nextId_;
    int members_ = 0;               // data shards of the open group so far
    std::size_t groupLen_ = 0;      // longest X_c of the open (or last) group
    std::size_t parityDirty_ = 0;   // bytes of the parity buffers that may not be zero
    std::uint64_t lastDataMs_ = 0;  // clock of the previous data shard
    std::uint32_t parityFirstId_ = 0;
    std::size_t parityLen_ = 0;
    bool parityPending_ = false;
    int parityDue_ = 0;
    bool adaptive_ = false;
    double loss_ = 0;
    double credit_ = 0;        // parity shards owed to the groups to come
    int groupParity_ = 0;      // parity shards the open group gets
    int wholeGroupsLeft_ = 0;  // groups still to get all P
    std::uint64_t lastWholeMs_ = 0;
    bool hadWhole_ = false;
    // P x kMaxShardContent: the parity of the open group's data shards so far
    // (the shards themselves are not kept); zero beyond groupLen_.
    std::vector<std::uint8_t> parity_;
    std::vector<std::uint8_t*> parityPtrs_;
};

class FecDecoder {
public:
    // None unless 1 <= D, 1 <= P and D + P <= 256.
    static std::unique_ptr<FecDecoder> create(int dataShards, int parityShards);
    ~FecDecoder();

    int dataShards() const { return d_; }
    int parityShards() const { return p_; }
    bool tuning() const { return tuning_; }
    std::size_t bufferedGroups() const;

    // Takes one received data or parity shard plaintext (from shardId on) and
    // returns the recovered X_c contents, each beginning with its shardLen; they
    // stay valid until the next call. Anything but a data or parity shard of
    // 6 to 6 + kMaxShardContent bytes is ignored.
    std::span<const std::span<const std::uint8_t>> decode(std::span<const std::uint8_t> shard);

private:
    struct Entry {
        std::uint32_t id;
        bool isData;
    };
    struct ShardBuffer {
        std::size_t len = 0;
        std::array<std::uint8_t, kMaxShardContent> bytes;
    };
    struct Group {
        bool used = false;
        std::uint32_t number = 0;
        int held = 0;
        std::vector<ShardBuffer*> shards;  // S entries, null where not held
    };

    explicit FecDecoder(std::unique_ptr<ReedSolomon> rs);
    void useCode(std::unique_ptr<ReedSolomon> rs);
    void remember(std::uint32_t id, bool isData);
    bool estimate(int& dataCount, int& parityCount);
    Group& groupFor(std::uint32_t number);
    void release(Group& group);
    void recover(Group& group);
    void dropOldGroups();
    // How many groups a lies ahead of b in the id cycle (negative: behind).
    std::int64_t groupsAhead(std::uint32_t a, std::uint32_t b) const;

    std::unique_ptr<ReedSolomon> rs_;
    int d_ = 0;
    int p_ = 0;
    int s_ = 0;
    std::uint32_t limit_ = 0;       // W
    std::uint32_t groupCount_ = 0;  // W / S
    bool tuning_ = false;
    bool started_ = false;  // a shard below W has been seen: newest_ is set
    std::uint32_t newest_ = 0;

    std::array<Entry, kFecHistorySize> history_{};
    std::size_t historyNext_ = 0;
    std::size_t historyCount_ = 0;
    std::array<Entry, kFecHistorySize> sorted_{};  // estimation scratch

    std::vector<Group> groups_;
    std::vector<std::unique_ptr<ShardBuffer>> pool_;
    std::vector<ShardBuffer*> free_;

    // Reconstruction scratch and the recovered contents handed back.
    std::vector<std::uint8_t*> shardPtrs_;
    std::array<bool, ReedSolomon::kMaxTotalShards> present_{};
    std::vector<std::vector<std::uint8_t>> outputs_;
    std::vector<std::span<const std::uint8_t>> results_;
};

}  // namespace qel
