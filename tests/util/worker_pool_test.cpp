#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <future>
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

// The event loop's share of the jobs: only a lone job of a caller with nothing
// else in flight, while the pool is idle, waits for the loop; a second job
// sends both to the pool, so no job can be stranded while the loop is busy.
TEST(WorkerPool, LeavesOnlyALoneJobToTheEventLoop) {
    auto poolIdle = [] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (poolJobsInFlight() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return poolJobsInFlight() == 0;
    };
    std::thread([&] {
        markEventLoopThread();
        const auto loop = std::this_thread::get_id();
        auto ranOn = [](std::promise<std::thread::id>& p) { return [&p] { p.set_value(std::this_thread::get_id()); }; };
        auto ranElsewhere = [loop](std::promise<std::thread::id>& p) {
            auto ran = p.get_future();
            return ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready && ran.get() != loop;
        };

        // A lone job stays for the loop, which runs it itself.
        ASSERT_TRUE(poolIdle());
        std::promise<std::thread::id> lone;
        detail::postJob(ranOn(lone), true);
        EXPECT_TRUE(runLeftJob());
        EXPECT_EQ(lone.get_future().get(), loop);
        EXPECT_FALSE(runLeftJob());

        // A caller with other jobs in flight: the pool.
        std::promise<std::thread::id> notAlone;
        detail::postJob(ranOn(notAlone), false);
        EXPECT_TRUE(ranElsewhere(notAlone));

        // A second job while one waits for the loop: both to the pool.
        ASSERT_TRUE(poolIdle());
        std::promise<std::thread::id> first, second;
        detail::postJob(ranOn(first), true);
        detail::postJob(ranOn(second), true);
        EXPECT_FALSE(runLeftJob());
        EXPECT_TRUE(ranElsewhere(first));
        EXPECT_TRUE(ranElsewhere(second));

        // While the pool is busy, even a lone job goes to it.
        std::promise<void> release;
        auto held = release.get_future().share();
        detail::postJob([held] { held.wait(); }, false);
        std::promise<std::thread::id> whileBusy;
        detail::postJob(ranOn(whileBusy), true);
        EXPECT_FALSE(runLeftJob());
        EXPECT_TRUE(ranElsewhere(whileBusy));
        release.set_value();
    }).join();

    // Posted from any other thread, even alone: the pool.
    std::promise<std::thread::id> elsewhere;
    detail::postJob([&elsewhere] { elsewhere.set_value(std::this_thread::get_id()); }, true);
    auto ran = elsewhere.get_future();
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace qel
