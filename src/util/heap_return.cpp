/*
 * Measures glibc's heap and the process's resident memory, and trims the heap when enough idle
 * memory has built up. A detached thread sleeps, then calls tick(), which compares fresh figures
 * with those left by its last trim.
 */
#include "util/heap_return.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qel {

namespace {

#if defined(__GLIBC__)
// Free bytes less the releasable top: 30 MB free with 10 MB at the top counts as 20 MB.
std::size_t freeHeld(const struct mallinfo2& info) {
    return info.fordblks > info.keepcost ? info.fordblks - info.keepcost : 0;
}

// Resident bytes that are not heap in use (free heap, code, stacks, ...).
std::size_t idleResident(const struct mallinfo2& info) {
    const std::size_t inUse = info.uordblks + info.hblkhd;
    const std::size_t resident = residentBytes();
    // Allocated memory need not be resident, so the difference is clamped rather than wrapping
    // below zero.
    return resident > inUse ? resident - inUse : 0;
}
#endif

}  // namespace

std::size_t freeHeapHeld() {
#if defined(__GLIBC__)
    return freeHeld(mallinfo2());
#else
    return 0;
#endif
}

std::size_t residentBytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return 0;
    unsigned long size = 0, resident = 0;
    int read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    if (read != 2) return 0;
    // The second field of statm counts pages, not bytes.
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

bool HeapReturn::tick() {
#if defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    if (freeHeld(info) <= threshold_) return false;
    // With a threshold of 8 MB and 20 MB idle after the last trim, the next one waits until more
    // than 24 MB are idle.
    if (idleResident(info) <= idleResidentAfterTrim_ + threshold_ / 2) return false;
    malloc_trim(0);
    // Measured again after the trim, so memory that could not be returned doesn't set off another
    // at every tick.
    idleResidentAfterTrim_ = idleResident(mallinfo2());
    return true;
#else
    return false;
#endif
}

void startHeapReturn(std::chrono::milliseconds period, std::size_t threshold) {
    static std::once_flag started;
    // Later calls are ignored, even with another period or threshold.
    std::call_once(started, [period, threshold] {
        std::thread([period, threshold] {
            HeapReturn heap(threshold);
            for (;;) {
                std::this_thread::sleep_for(period);
                heap.tick();
            }
        }).detach();
    });
}

}  // namespace qel
