// Credit for stream windows beyond their base size. A stream that grows its
// announced window takes the growth from a pool, and gives it all back when it
// ends; the pool's cap bounds what every grown window of the process together
// may hold unread (on the receiving side, beyond the base windows), however
// many sessions and streams there are. Credit is a count, not memory: only
// data actually buffered costs memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace qel {

class MuxCreditPool {
public:
    explicit MuxCreditPool(std::int64_t cap) : cap_(cap) {}
    MuxCreditPool(const MuxCreditPool&) = delete;
    MuxCreditPool& operator=(const MuxCreditPool&) = delete;

    // Up to `wanted` bytes (what is left below the cap when that is less);
    // returns the bytes granted, 0 when the pool is spent.
    std::int64_t take(std::int64_t wanted);
    // Returns bytes taken before.
    void give(std::int64_t bytes);

    std::int64_t cap() const { return cap_; }
    std::int64_t inUse() const { return used_.load(std::memory_order_relaxed); }
    // The most in use at once so far.
    std::int64_t peak() const { return peak_.load(std::memory_order_relaxed); }

private:
    const std::int64_t cap_;
    std::atomic<std::int64_t> used_{0};
    std::atomic<std::int64_t> peak_{0};
};

// The credit that every grown stream window of the process draws from:
// 64 MiB beyond the base windows. That is four streams at the default window
// cap of 16 MiB, or a few hundred MB/s at 130 ms between all streams at once,
// more than the sealing and opening of one process keep up with.
inline constexpr std::int64_t kMuxProcessCredit = std::int64_t{64} << 20;
std::shared_ptr<MuxCreditPool> processMuxCredit();

}  // namespace qel
