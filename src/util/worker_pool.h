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
#include <optional>
#include <type_traits>
#include <utility>

namespace qel {

// One thread per core, created on first use and kept for the life of the process.
asio::thread_pool& workerPool();

namespace detail {
struct Unit {};
}  // namespace detail

template <class F>
auto offload(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Carried = std::conditional_t<std::is_void_v<R>, detail::Unit, R>;
    auto initiate = [work = std::move(work)](auto handler) mutable {
        auto guard = asio::make_work_guard(handler);
        asio::post(workerPool(), [work = std::move(work), handler = std::move(handler),
                                  guard = std::move(guard)]() mutable {
            std::optional<Carried> result;
            if constexpr (std::is_void_v<R>) {
                work();
                result.emplace();
            } else {
                result.emplace(work());
            }
            auto ex = guard.get_executor();
            asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(*result));
            });
        });
    };
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(detail::Unit)>(
            std::move(initiate), asio::use_awaitable);
    } else {
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
            std::move(initiate), asio::use_awaitable);
    }
}

}  // namespace qel
