// The worker pool for CPU-heavy pure functions (sealing, opening, ML-KEM,
// signatures). A coroutine on the I/O thread awaits `offload(fn)`: fn runs on
// a pool thread and the coroutine resumes on its own executor with the result.
// Whatever fn touches must be safe to use from several threads at once.
//
// Waking a sleeping worker and then the I/O thread again costs, on a quiet
// connection, about as much as the job itself. So the program's event loop
// (runEventLoop) takes part: a job posted from it by a caller with no other job
// in flight, while the pool has no job at all, is not handed to a worker; the
// loop runs it as soon as it has nothing else ready to run, before it would go
// to sleep (and after at most 128 handlers on a loop that never runs dry). A
// second job posted meanwhile sends both to the pool, and any job while the pool
// is busy goes to it as usual, so jobs that overlap never queue behind the I/O
// thread. (Jobs that never overlap, as in the handshakes of a few connections at
// a time, all run on the loop.)
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qel {

// One thread per core, created on first use and kept for the life of the process.
asio::thread_pool& workerPool();

// Runs `io` on this thread for ever, running the lone job left to it (see
// above) whenever nothing else is ready.
[[noreturn]] void runEventLoop(asio::io_context& io);

// Marks the calling thread as an event loop's (runEventLoop does this).
void markEventLoopThread();
// On an event loop's thread: runs the job left to it, if any. False when none.
bool runLeftJob();
// Jobs handed to the pool threads and not finished.
int poolJobsInFlight();

namespace detail {
using Job = std::move_only_function<void()>;
extern std::atomic<int> poolJobs;
bool onEventLoopThread();
Job& leftJob();  // the event loop thread's own

template <class F>
void postToPool(F job) {
    poolJobs.fetch_add(1, std::memory_order_relaxed);
    asio::post(workerPool(), [job = std::move(job)]() mutable {
        job();
        poolJobs.fetch_sub(1, std::memory_order_release);
    });
}

// Hands `job` to the pool, or leaves it to the event loop when the caller runs
// on the loop, has nothing else in flight (`alone`) and the pool is idle.
template <class F>
void postJob(F job, bool alone) {
    if (onEventLoopThread()) {
        Job& left = leftJob();
        if (left) {  // a second job: both go to the pool, oldest first
            postToPool(std::move(left));
            left = nullptr;
        } else if (alone && poolJobs.load(std::memory_order_acquire) == 0) {
            left = std::move(job);
            return;
        }
    }
    postToPool(std::move(job));
}

struct Unit {};

// Runs `work` on the pool, then `handler(result)` through `guard`'s executor.
template <class F, class Handler, class Guard>
void runThenPost(F work, Handler handler, Guard guard, bool alone) {
    using R = std::invoke_result_t<F&>;
    using Carried = std::conditional_t<std::is_void_v<R>, Unit, R>;
    auto job = [work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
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
    };
    postJob(std::move(job), alone);
}
}  // namespace detail

// The coroutine waits: `co_await offload(fn)` is fn's result.
template <class F>
auto offload(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Carried = std::conditional_t<std::is_void_v<R>, detail::Unit, R>;
    auto initiate = [work = std::move(work)](auto handler) mutable {
        auto guard = asio::make_work_guard(handler);
        detail::runThenPost(std::move(work), std::move(handler), std::move(guard), true);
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
// `alone`: the caller has no other job in flight (see above).
template <class Executor, class F, class Done>
void offloadThen(const Executor& executor, F work, Done done, bool alone) {
    detail::runThenPost(std::move(work), std::move(done), asio::make_work_guard(executor), alone);
}

}  // namespace qel
