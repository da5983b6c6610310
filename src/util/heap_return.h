// Giving free heap back to the system.
//
// glibc's malloc shrinks a heap only from its top. After a burst of traffic
// (hundreds of streams, each with its buffers) the freed chunks lie below small
// chunks that are still in use, so the process would keep tens of megabytes of
// free heap resident for ever. malloc_trim(0) also returns the whole pages
// inside such free chunks; a thread of its own does that now and then.
#pragma once

#include <chrono>
#include <cstddef>

namespace qel {

// Free bytes the allocator holds in its heaps, not counting the top of the
// main heap (which free() trims itself). 0 where the allocator is not glibc's.
std::size_t freeHeapHeld();

// The process's resident set in bytes (0 if it cannot be read).
std::size_t residentBytes();

// Decides when to give free heap back: when the allocator holds more than
// `threshold` free bytes and the resident memory not in use (the resident set
// less the heap in use) has grown by more than half of it since the last time.
// That holds both when freed memory was in use at the last trim and when free
// pages were touched again, and not for a process that stays idle.
class HeapReturn {
public:
    explicit HeapReturn(std::size_t threshold) : threshold_(threshold) {}

    // Trims if it is time to; true when it did.
    bool tick();

private:
    std::size_t threshold_;
    std::size_t idleResidentAfterTrim_ = 0;
};

// Starts a thread that runs HeapReturn(threshold).tick() every `period` for
// the life of the process. Calling it again does nothing.
void startHeapReturn(std::chrono::milliseconds period, std::size_t threshold);

}  // namespace qel
