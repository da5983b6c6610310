#include "util/worker_pool.h"

#include <algorithm>
#include <thread>

namespace qel {

asio::thread_pool& workerPool() {
    // Never destroyed: pool threads may still finish work while the process exits.
    static asio::thread_pool* pool =
        new asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

}  // namespace qel
