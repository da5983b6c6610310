#include "util/worker_pool.h"

#include <algorithm>
#include <thread>

namespace qel {
namespace {
thread_local bool runsEventLoop = false;
thread_local detail::Job left;
}  // namespace

namespace detail {
std::atomic<int> poolJobs{0};
bool onEventLoopThread() { return runsEventLoop; }
Job& leftJob() { return left; }
}  // namespace detail

asio::thread_pool& workerPool() {
    // Never destroyed: pool threads may still finish work while the process exits.
    static asio::thread_pool* pool =
        new asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

void markEventLoopThread() { runsEventLoop = true; }

bool runLeftJob() {
    if (!left) return false;
    detail::Job job = std::move(left);
    left = nullptr;
    job();
    return true;
}

int poolJobsInFlight() { return detail::poolJobs.load(std::memory_order_acquire); }

void runEventLoop(asio::io_context& io) {
    markEventLoopThread();
    auto work = asio::make_work_guard(io);
    // A left job waits at most kHandlersPerTurn handlers, even on a loop that
    // never runs out of work.
    constexpr int kHandlersPerTurn = 128;
    for (;;) {
        int ran = 0;
        while (ran < kHandlersPerTurn && io.poll_one() > 0) ++ran;
        if (runLeftJob() || ran == kHandlersPerTurn) continue;
        io.run_one();
        if (io.stopped()) io.restart();
    }
}

}  // namespace qel
