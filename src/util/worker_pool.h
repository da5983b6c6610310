// The worker pool for CPU-heavy pure functions (sealing, opening, ML-KEM,
// signatures). A coroutine on the I/O thread awaits `offload(fn)`: fn runs on
// a pool thread and the coroutine resumes on its own executor with the result.
// Whatever fn touches must be safe to use from several threads at once.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qel {

// One thread per core, created on first use and kept for the life of the process.
asio::thread_pool& workerPool();

namespace detail {
struct Unit {};

// Runs `work` on the pool, then `handler(result)` through `guard`'s executor.
template <class F, class Handler, class Guard>
void runThenPost(F work, Handler handler, Guard guard) {
    using R = std::invoke_result_t<F&>;
    using Carried = std::conditional_t<std::is_void_v<R>, Unit, R>;
    asio::post(workerPool(), [work = std::move(work), handler = std::move(handler),
                              guard = std::move(guard)]() mutable {
        std::optional<Carried> result;
        if constexpr (std::is_void_v<R>) {
            work();
            result.emplace();
        } else {
            result.emplace(work());
        }
        // The guard travels with the handler so that it is released on the
        // caller's thread, and the handler waits until this thread has left
        // post(): the caller may tear its event loop down as soon as it resumes.
        auto posted = std::make_shared<std::atomic<bool>>(false);
        auto ex = guard.get_executor();
        asio::post(ex, [handler = std::move(handler), guard = std::move(guard), result = std::move(result),
                        posted]() mutable {
            posted->wait(false, std::memory_order_acquire);
            auto keep = std::move(guard);
            std::move(handler)(std::move(*result));
        });
        posted->store(true, std::memory_order_release);
        posted->notify_one();
    });
}
}  // namespace detail

// The coroutine waits: `co_await offload(fn)` is fn's result.
template <class F>
auto offload(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Carried = std::conditional_t<std::is_void_v<R>, detail::Unit, R>;
    auto initiate = [work = std::move(work)](auto handler) mutable {
        auto guard = asio::make_work_guard(handler);
        detail::runThenPost(std::move(work), std::move(handler), std::move(guard));
    };
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(detail::Unit)>(
            std::move(initiate), asio::use_awaitable);
    } else {
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Carried)>(
            std::move(initiate), asio::use_awaitable);
    }
}

// The caller goes on: fn runs on the pool and `done(result)` later on `executor`
// (keeping it from running out of work until then). Many of these may be in
// flight at once; their `done` calls come in the order the work finishes.
template <class Executor, class F, class Done>
void offloadThen(const Executor& executor, F work, Done done) {
    detail::runThenPost(std::move(work), std::move(done), asio::make_work_guard(executor));
}

}  // namespace qel
