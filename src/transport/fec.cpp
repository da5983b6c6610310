#include "transport/fec.h"

#include <algorithm>
#include <cstring>

#include "util/bytes.h"

namespace qel {

namespace {

// Signed 32-bit view of a wrapped difference.
std::int32_t signed32(std::uint32_t v) {
    return static_cast<std::int32_t>(v);
}

}  // namespace

std::uint32_t fecIdLimit(int totalShards) {
    const auto s = static_cast<std::uint32_t>(totalShards);
    return s * (0xFFFFFFFFu / s);
}

// ---------------------------------------------------------------- encoder

std::unique_ptr<FecEncoder> FecEncoder::create(int dataShards, int parityShards,
                                               std::uint32_t firstShardId) {
    auto rs = ReedSolomon::create(dataShards, parityShards);
    if (!rs) return nullptr;
    return std::unique_ptr<FecEncoder>(new FecEncoder(std::move(rs), firstShardId));
}

FecEncoder::FecEncoder(std::unique_ptr<ReedSolomon> rs, std::uint32_t firstShardId)
    : rs_(std::move(rs)),
      d_(rs_->dataShards()),
      p_(rs_->parityShards()),
      limit_(fecIdLimit(rs_->totalShards())),
      nextId_(0),
      parity_(static_cast<std::size_t>(p_) * kMaxShardContent),
      parityPtrs_(static_cast<std::size_t>(p_)) {
    const auto s = static_cast<std::uint32_t>(d_ + p_);
    nextId_ = (firstShardId % limit_) / s * s;
    for (std::size_t j = 0; j < parityPtrs_.size(); ++j) parityPtrs_[j] = &parity_[j * kMaxShardContent];
}

std::uint32_t FecEncoder::takeIds(std::uint32_t count) {
    const std::uint32_t first = nextId_;
    nextId_ = static_cast<std::uint32_t>((std::uint64_t{nextId_} + count) % limit_);
    return first;
}

int FecEncoder::encode(std::span<std::uint8_t> shard, std::uint64_t nowMs) {
    if (shard.size() < kDataShardHeaderSize || shard.size() - kDataShardHeaderSize > kMaxShardKcpBytes)
        return -1;
    parityPending_ = false;
    const std::size_t contentLen = shard.size() - kShardHeaderSize;  // shardLen + KCP bytes
    storeLe32(shard.data(), takeIds(1));
    storeLe16(shard.data() + 4, kShardTypeData);
    storeLe16(shard.data() + 6, static_cast<std::uint16_t>(contentLen));

    // The shard is added to the group's parity where it lies (it is sealed in
    // place next), not kept: parity starts zeroed, and a shard shorter than the
    // group's longest counts as padded with zeros.
    if (members_ == 0) {
        groupLen_ = 0;
        groupParity_ = parityForGroup(nowMs);
        if (groupParity_ > 0) {
            for (std::size_t j = 0; j < parityPtrs_.size(); ++j) std::memset(parityPtrs_[j], 0, parityDirty_);
            parityDirty_ = 0;
        }
    }
    // A group that gets no parity costs no coding.
    if (groupParity_ > 0) {
        rs_->addToParity(members_, shard.data() + kShardHeaderSize, parityPtrs_, contentLen);
        parityDirty_ = std::max(parityDirty_, contentLen);
    }
    groupLen_ = std::max(groupLen_, contentLen);

    // The gap to the previous data shard of the group (none for a group of one).
    // Unsigned: a clock that went backwards reads as a long gap.
    const bool closeToLast = members_ == 0 || nowMs - lastDataMs_ < kParityGapMs;
    lastDataMs_ = nowMs;
    if (++members_ < d_) return 0;

    // The group is complete: its parity ids are used whether or not parity is sent,
    // so that the next group starts at a multiple of S.
    members_ = 0;
    parityFirstId_ = takeIds(static_cast<std::uint32_t>(p_));
    parityLen_ = groupLen_;
    if (!closeToLast || groupParity_ == 0) return 0;
    parityPending_ = true;
    parityDue_ = groupParity_;
    return parityDue_;
}

int FecEncoder::parityForGroup(std::uint64_t nowMs) {
    if (!adaptive_) return p_;
    credit_ = std::min(credit_ + std::min<double>(p_, kParityPerLoss * loss_ * d_), static_cast<double>(p_));
    int p = static_cast<int>(credit_);
    credit_ -= p;
    if (p > 0 && (!hadWhole_ || nowMs - lastWholeMs_ >= kWholeGroupsEveryMs)) {
        hadWhole_ = true;
        lastWholeMs_ = nowMs;
        wholeGroupsLeft_ = 2;
    }
    if (wholeGroupsLeft_ > 0) {
        --wholeGroupsLeft_;
        p = p_;
    }
    return p;
}

void FecEncoder::writeParity(std::span<const std::span<std::uint8_t>> out) {
    if (!parityPending_ || out.size() != static_cast<std::size_t>(parityDue_)) return;
    for (const auto& o : out)
        if (o.size() < parityShardSize()) return;
    for (std::size_t j = 0; j < out.size(); ++j) {
        storeLe32(out[j].data(), parityFirstId_ + static_cast<std::uint32_t>(j));
        storeLe16(out[j].data() + 4, kShardTypeParity);
        std::memcpy(out[j].data() + kShardHeaderSize, parityPtrs_[j], parityLen_);
    }
    parityPending_ = false;
}

// ---------------------------------------------------------------- decoder

std::unique_ptr<FecDecoder> FecDecoder::create(int dataShards, int parityShards) {
    auto rs = ReedSolomon::create(dataShards, parityShards);
    if (!rs) return nullptr;
    return std::unique_ptr<FecDecoder>(new FecDecoder(std::move(rs)));
}

FecDecoder::FecDecoder(std::unique_ptr<ReedSolomon> rs) {
    useCode(std::move(rs));
}

FecDecoder::~FecDecoder() = default;

void FecDecoder::useCode(std::unique_ptr<ReedSolomon> rs) {
    for (auto& g : groups_) release(g);
    groups_.clear();
    rs_ = std::move(rs);
    d_ = rs_->dataShards();
    p_ = rs_->parityShards();
    s_ = rs_->totalShards();
    limit_ = fecIdLimit(s_);
    groupCount_ = limit_ / static_cast<std::uint32_t>(s_);
    shardPtrs_.assign(static_cast<std::size_t>(s_), nullptr);
    outputs_.resize(static_cast<std::size_t>(p_));
    for (auto& o : outputs_) o.assign(kMaxShardContent, 0);
    results_.clear();
    results_.reserve(static_cast<std::size_t>(p_));
}

std::size_t FecDecoder::bufferedGroups() const {
    return static_cast<std::size_t>(std::count_if(groups_.begin(), groups_.end(),
                                                  [](const Group& g) { return g.used; }));
}

void FecDecoder::remember(std::uint32_t id, bool isData) {
    history_[historyNext_] = Entry{id, isData};
    historyNext_ = (historyNext_ + 1) % kFecHistorySize;
    historyCount_ = std::min(historyCount_ + 1, kFecHistorySize);
}

// The sender's D is the length of a complete run of data shards enclosed by
// parity shards, its P that of a run of parity shards enclosed by data shards.
bool FecDecoder::estimate(int& dataCount, int& parityCount) {
    const std::size_t n = historyCount_;
    if (n <= 2) return false;
    // Order by signed 32-bit id difference, taken from the newest id: a total
    // order that agrees with the pairwise differences for any sane history.
    const std::uint32_t ref = history_[(historyNext_ + kFecHistorySize - 1) % kFecHistorySize].id;
    std::copy_n(history_.begin(), n, sorted_.begin());
    std::sort(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(n),
              [ref](const Entry& a, const Entry& b) { return signed32(a.id - ref) < signed32(b.id - ref); });
    // Repeated ids: one kind keeps one entry, both kinds drop them all.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        bool data = false;
        bool parity = false;
        for (; j < n && sorted_[j].id == sorted_[i].id; ++j) (sorted_[j].isData ? data : parity) = true;
        if (!(data && parity)) sorted_[kept++] = Entry{sorted_[i].id, data};
        i = j;
    }
    auto runLength = [this, kept](bool kind) -> int {
        for (std::size_t i = 1; i < kept; ++i) {
            if (sorted_[i].isData != kind || sorted_[i - 1].isData == kind ||
                sorted_[i - 1].id + 1 != sorted_[i].id)
                continue;
            for (std::size_t j = i + 1; j < kept && sorted_[j].id == sorted_[j - 1].id + 1; ++j)
                if (sorted_[j].isData != kind) return static_cast<int>(sorted_[j].id - sorted_[i].id);
        }
        return 0;
    };
    dataCount = runLength(true);
    parityCount = runLength(false);
    return dataCount > 0 && parityCount > 0;
}

FecDecoder::Group& FecDecoder::groupFor(std::uint32_t number) {
    Group* unused = nullptr;
    for (auto& g : groups_) {
        if (g.used && g.number == number) return g;
        if (!g.used && !unused) unused = &g;
    }
    if (!unused) {
        groups_.emplace_back();
        unused = &groups_.back();
    }
    unused->used = true;
    unused->number = number;
    unused->held = 0;
    unused->shards.assign(static_cast<std::size_t>(s_), nullptr);
    return *unused;
}

void FecDecoder::release(Group& group) {
    for (auto& b : group.shards) {
        if (b) free_.push_back(b);
        b = nullptr;
    }
    group.held = 0;
}

void FecDecoder::recover(Group& group) {
    const auto d = static_cast<std::size_t>(d_);
    const auto s = static_cast<std::size_t>(s_);
    bool allData = true;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < s; ++i) {
        if (group.shards[i]) longest = std::max(longest, group.shards[i]->len);
        else if (i < d) allData = false;
    }
    if (!allData) {
        std::size_t out = 0;
        for (std::size_t i = 0; i < s; ++i) {
            ShardBuffer* b = group.shards[i];
            present_[i] = b != nullptr;
            if (b) {
                std::memset(b->bytes.data() + b->len, 0, longest - b->len);
                shardPtrs_[i] = b->bytes.data();
            } else {
                shardPtrs_[i] = i < d ? outputs_[out++].data() : nullptr;
            }
        }
        if (rs_->reconstructData(shardPtrs_, std::span<const bool>(present_.data(), s), longest)) {
            for (std::size_t i = 0; i < d; ++i)
                if (!present_[i]) results_.emplace_back(shardPtrs_[i], longest);
        }
    }
    // The group stays known but empty: later shards of it are collected afresh.
    release(group);
}

// Group numbers run from 0 to W / S - 1 and then start again at 0, so their
// distances are taken modulo W / S. (A 32-bit difference of ids is off by the
// 2^32 - W ids that the wrap skips: a whole group where S divides 2^32.)
std::int64_t FecDecoder::groupsAhead(std::uint32_t a, std::uint32_t b) const {
    const std::uint32_t n = groupCount_;
    const std::uint32_t ahead = static_cast<std::uint32_t>((std::uint64_t{a % n} + n - b % n) % n);
    return ahead > n / 2 ? std::int64_t{ahead} - n : std::int64_t{ahead};
}

void FecDecoder::dropOldGroups() {
    for (auto& g : groups_) {
        if (!g.used) continue;
        if (groupsAhead(newest_, g.number) > std::int64_t{kFecWindowGroups}) {
            release(g);
            g.used = false;
        }
    }
}

std::span<const std::span<const std::uint8_t>> FecDecoder::decode(std::span<const std::uint8_t> shard) {
    results_.clear();
    if (shard.size() < kShardHeaderSize || shard.size() > kShardHeaderSize + kMaxShardContent) return {};
    const std::uint16_t type = loadLe16(shard.data() + 4);
    if (type != kShardTypeData && type != kShardTypeParity) return {};
    const bool isData = type == kShardTypeData;
    const std::uint32_t id = loadLe32(shard.data());

    remember(id, isData);
    if (id >= limit_) return {};
    const auto s = static_cast<std::uint32_t>(s_);
    // The window starts at the first shard, wherever in the id cycle it lies.
    if (!started_) {
        started_ = true;
        newest_ = id / s;
    }
    const std::uint32_t index = id % s;
    if ((index < static_cast<std::uint32_t>(d_)) != isData) tuning_ = true;
    if (tuning_) {
        int dataCount = 0;
        int parityCount = 0;
        if (estimate(dataCount, parityCount) && isSenderFecCounts(dataCount, parityCount)) {
            if (dataCount == d_ && parityCount == p_) {
                tuning_ = false;
            } else if (auto rs = ReedSolomon::create(dataCount, parityCount)) {
                useCode(std::move(rs));
                newest_ = id / static_cast<std::uint32_t>(s_);
                tuning_ = false;
            }
        }
        return {};  // a shard seen while tuning is never buffered
    }

    const std::uint32_t number = id / s;
    Group& group = groupFor(number);
    if (group.shards[index]) return {};  // duplicate
    ShardBuffer* b;
    if (free_.empty()) {
        pool_.push_back(std::make_unique<ShardBuffer>());
        b = pool_.back().get();
    } else {
        b = free_.back();
        free_.pop_back();
    }
    b->len = shard.size() - kShardHeaderSize;
    std::memcpy(b->bytes.data(), shard.data() + kShardHeaderSize, b->len);
    group.shards[index] = b;
    ++group.held;

    if (groupsAhead(number, newest_) > 0) newest_ = number;
    if (group.held >= d_) recover(group);
    dropOldGroups();
    return results_;
}

}  // namespace qel
