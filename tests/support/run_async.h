// Runs a coroutine to completion on a fresh io_context, with a bound on the
// wall-clock time so that a hung test fails instead of hanging the suite.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <utility>

namespace qel::test {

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
    while (!done && std::chrono::steady_clock::now() < end)
        io.run_one_until(end);
    ASSERT_TRUE(done) << "coroutine did not finish within " << limit.count() << " ms";
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qel::test
