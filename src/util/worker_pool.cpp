#include "util/worker_pool.h"

#include <algorithm>
#include <thread>

namespace qel {
namespace {
thread_local bool runsEventLoop = false;
}  // namespace

WorkerPool::WorkerPool(unsigned threads) : threads_(threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
}

void WorkerPool::post(Job job, bool alone) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        const bool leftToLoop = alone && runsEventLoop && idle_ == threads_ && jobs_.size() == 1;
        wake = idle_ > 0 && !leftToLoop;
    }
    if (wake) ready_.notify_one();
}

bool WorkerPool::runLeftJob() {
    Job job;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty() || idle_ < threads_) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    job();
    return true;
}

unsigned WorkerPool::idleWorkers() {
    std::lock_guard lock(mutex_);
    return idle_;
}

void WorkerPool::markEventLoopThread() { runsEventLoop = true; }

void WorkerPool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            ready_.wait(lock, [this] { return !jobs_.empty(); });
            --idle_;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

WorkerPool& workerPool() {
    // Never destroyed: pool threads may still finish work while the process exits.
    static WorkerPool* pool = new WorkerPool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

void runEventLoop(asio::io_context& io) {
    WorkerPool::markEventLoopThread();
    auto work = asio::make_work_guard(io);
    for (;;) {
        io.poll();
        if (workerPool().runLeftJob()) continue;
        io.run_one();
        if (io.stopped()) io.restart();
    }
}

}  // namespace qel
