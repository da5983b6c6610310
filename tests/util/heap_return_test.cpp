#include "util/heap_return.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qel {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// 64 MiB of blocks, each followed by a small block that stays in use, so that
// no free block reaches the heap's top: the heap after a burst of streams.
struct FragmentedHeap {
    static constexpr std::size_t kBlocks = 4096;
    static constexpr std::size_t kBlock = 16 * 1024;
    std::vector<void*> big, pins;

    FragmentedHeap() {
        big.reserve(kBlocks);
        pins.reserve(kBlocks);
        for (std::size_t i = 0; i < kBlocks; ++i) {
            big.push_back(std::malloc(kBlock));
            pins.push_back(std::malloc(32));
        }
    }
    ~FragmentedHeap() {
        freeBlocks();
        for (void* pin : pins) std::free(pin);
    }
    // Every block allocated and touched, so that it is resident and in use.
    void use() {
        for (void*& block : big) {
            if (!block) block = std::malloc(kBlock);
            std::memset(block, 0x5a, kBlock);
        }
    }
    void freeBlocks() {
        for (void*& block : big) {
            std::free(block);
            block = nullptr;
        }
    }
};

TEST(HeapReturn, FreedPagesGoBackWhetherTheyWereInUseOrFreeAtTheLastTrim) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's malloc here; the Release build runs this";
#endif
    HeapReturn trimmer(8 * kMiB);
    FragmentedHeap a, b;
    a.use();
    b.use();
    b.freeBlocks();
    ASSERT_GE(freeHeapHeld(), 48 * kMiB);

    // Free while a's blocks are in use.
    std::size_t before = residentBytes();
    EXPECT_TRUE(trimmer.tick());
    std::size_t after = residentBytes();
    EXPECT_GE(before, after + 32 * kMiB) << before << " -> " << after;
    // Still held (free), but no longer resident: nothing to do.
    EXPECT_FALSE(trimmer.tick());

    // What was in use at the last trim is freed: the resident set stays, yet it is time.
    a.freeBlocks();
    before = residentBytes();
    EXPECT_TRUE(trimmer.tick());
    after = residentBytes();
    EXPECT_GE(before, after + 32 * kMiB) << before << " -> " << after;
    EXPECT_FALSE(trimmer.tick());

    // Free pages touched again and freed again.
    b.use();
    b.freeBlocks();
    before = residentBytes();
    EXPECT_TRUE(trimmer.tick());
    after = residentBytes();
    EXPECT_GE(before, after + 32 * kMiB) << before << " -> " << after;
}

TEST(HeapReturn, LittleFreeHeapIsLeftAlone) {
    HeapReturn trimmer(1024 * kMiB);
    EXPECT_FALSE(trimmer.tick());
}

}  // namespace
}  // namespace qel
