// The worker pool for CPU-heavy pure functions (sealing, opening, ML-KEM,
// signatures). A coroutine on the I/O thread awaits `offload(fn)`: fn runs on
// a pool thread and the coroutine resumes on its own executor with the result.
// Whatever fn touches must be safe to use from several threads at once.
//
// Waking a sleeping worker and then the I/O thread again costs, on a quiet
// connection, about as much as the job itself. So the program's event loop
// (runEventLoop) takes part: a job posted from it by a caller with no other job
// in flight, while every worker sleeps, is not handed to a worker; the loop
// runs it as soon as it has nothing else ready to run, before it would go to
// sleep. Any other job, or any job while a worker is busy, wakes a worker as
// usual, so several jobs never queue behind the I/O thread and a busy loop
// never takes jobs.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace qel {

class WorkerPool {
public:
    using Job = std::move_only_function<void()>;
    explicit WorkerPool(unsigned threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // `alone`: the caller has no other job in flight, so a short wait for the
    // event loop costs it nothing it could have had in parallel.
    void post(Job job, bool alone = false);
    // On the event loop's thread, when it has nothing else to do: runs the lone
    // waiting job that post() left to it. False when there is none.
    bool runLeftJob();
    unsigned idleWorkers();

    // Marks the calling thread as the event loop's (runEventLoop does this).
    static void markEventLoopThread();

private:
    void work();

    const unsigned threads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    unsigned idle_ = 0;  // workers waiting for a job
};

// One thread per core, created on first use and kept for the life of the process.
WorkerPool& workerPool();

// Runs `io` on this thread for ever, running the lone jobs the pool leaves to
// it whenever nothing else is ready.
[[noreturn]] void runEventLoop(asio::io_context& io);

namespace detail {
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
    workerPool().post(std::move(job), alone);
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
