// Helpers for tests written as coroutines: run one to completion on a fresh
// io_context with a bound on the wall-clock time (a hung test fails instead of
// hanging the suite), assert inside one, pause one, and let every other task
// run as far as it can without waiting for time or the network (quiesce).
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "util/worker_pool.h"

// ASSERT_* returns, which a coroutine cannot: this one co_returns.
#define CO_ASSERT(cond)                        \
    do {                                       \
        if (!(cond)) {                         \
            ADD_FAILURE() << "failed: " #cond; \
            co_return;                         \
        }                                      \
    } while (0)

namespace qel::test {

inline asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Polls until `done` holds, for at most `limit`.
inline asio::awaitable<bool> waitUntil(std::function<bool()> done,
                                       std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) co_return false;
        co_await sleepFor(std::chrono::milliseconds(1));
    }
    co_return true;
}

namespace detail {
// The tasks waiting in quiesce() on this thread's runAsync.
inline thread_local std::vector<std::shared_ptr<asio::steady_timer>> quiesceWaiters;
}  // namespace detail

// Resumes once nothing else on the io_context of runAsync is ready to run: every
// task has gone as far as it can without a timer expiring or a socket becoming
// ready. Over in-memory links that is a fixed point, however loaded the machine.
inline asio::awaitable<void> quiesce() {
    auto waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
    detail::quiesceWaiters.push_back(waiter);
    std::error_code ec;
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

template <class Factory>
void runAsync(Factory&& makeCoroutine, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::forward<Factory>(makeCoroutine)(), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    // Stop as soon as the coroutine is done: tasks it left running are destroyed with io.
    auto end = std::chrono::steady_clock::now() + limit;
    detail::quiesceWaiters.clear();
    while (!done && std::chrono::steady_clock::now() < end) {
        if (io.poll() > 0) continue;
        if (!detail::quiesceWaiters.empty()) {
            auto waiters = std::move(detail::quiesceWaiters);
            detail::quiesceWaiters.clear();
            for (auto& waiter : waiters) waiter->cancel();
            continue;
        }
        io.run_one_until(end);
    }
    detail::quiesceWaiters.clear();
    // A job the tasks handed to the worker pool posts back to io when it ends:
    // io outlives every such job (within a bound), and what they posted is
    // destroyed with it.
    const auto poolEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (poolJobsInFlight() > 0 && std::chrono::steady_clock::now() < poolEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(poolJobsInFlight(), 0) << "worker pool jobs outlive the test's io_context";
    ASSERT_TRUE(done) << "coroutine did not finish within " << limit.count() << " ms";
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qel::test
