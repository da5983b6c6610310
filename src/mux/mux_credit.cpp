/*
 * Hands out and takes back credit through atomic counters, without a lock, so that sessions on
 * different threads can share one pool.
 */
#include "mux/mux_credit.h"

#include <algorithm>

namespace qel {

std::int64_t MuxCreditPool::take(std::int64_t wanted) {
    if (wanted <= 0) return 0;
    std::int64_t used = used_.load(std::memory_order_relaxed);
    std::int64_t granted = 0;
    // A failed exchange reloads `used`, so the grant is worked out afresh each round: with a cap
    // of 100 and 90 in use, a request for 30 gets 10.
    do {
        granted = std::min(wanted, cap_ - used);
        if (granted <= 0) return 0;
    } while (!used_.compare_exchange_weak(used, used + granted, std::memory_order_relaxed));
    const std::int64_t now = used + granted;
    std::int64_t peak = peak_.load(std::memory_order_relaxed);
    while (peak < now && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return granted;
}

void MuxCreditPool::give(std::int64_t bytes) {
    if (bytes > 0) used_.fetch_sub(bytes, std::memory_order_relaxed);
}

std::shared_ptr<MuxCreditPool> processMuxCredit() {
    static const auto pool = std::make_shared<MuxCreditPool>(kMuxProcessCredit);
    return pool;
}

}  // namespace qel
