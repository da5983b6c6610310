#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <thread>

#include "support/run_async.h"

namespace qel {
namespace {

TEST(WorkerPool, OffloadRunsOnAPoolThreadAndResumesOnTheCaller) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto self = std::this_thread::get_id();
        auto worker = co_await offload([] { return std::this_thread::get_id(); });
        EXPECT_NE(worker, self);
        EXPECT_EQ(std::this_thread::get_id(), self);

        int counter = 0;  // only touched on the caller's thread
        std::atomic<int> ran{0};
        for (int i = 0; i < 100; ++i) {
            co_await offload([&ran] { ran.fetch_add(1); });
            ++counter;
        }
        EXPECT_EQ(counter, 100);
        EXPECT_EQ(ran.load(), 100);
        // Move-only work; named first, as g++ 12 may destroy a temporary in a
        // co_await expression twice.
        auto job = [v = std::make_unique<int>(7)] { return *v * 6; };
        auto moved = co_await offload(std::move(job));
        EXPECT_EQ(moved, 42);
    });
}

}  // namespace
}  // namespace qel
