/*
 * Reloads the configuration file and tells the registered observers once the new Settings are in
 * force. The file watch calls reloadConfig on its own thread, while requestReload hands a path to
 * a background thread that does the same. A run without a watch error loads the file, publishes
 * the store, then builds and publishes the Settings.
 */
#include "config/reload.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "config/config_watcher.h"
#include "config/load_config.h"
#include "util/log.h"
#include "util/stats.h"

namespace qel {
namespace {

std::mutex observersMutex;
std::vector<std::function<void()>> observers;

void tellObservers() {
    // Observers run from a copy, without the lock, so one may call addReloadObserver without
    // deadlock; an observer added that way is first called after the next successful reload.
    std::vector<std::function<void()>> current;
    {
        std::lock_guard lock(observersMutex);
        current = observers;
    }
    for (auto& observer : current) observer();
}

}  // namespace

void addReloadObserver(std::function<void()> observer) {
    std::lock_guard lock(observersMutex);
    observers.push_back(std::move(observer));
}

void reloadConfig(const std::string& path, const std::optional<std::string>& error) {
    // Keeps reloads on different threads apart. It is held while observers run, so an observer
    // must not call reloadConfig itself; requestReload just queues a path.
    static std::mutex running;
    std::lock_guard one(running);
    logLine("attempting to hot-reload the config");
    if (error) {
        logLine("error reloading config: " + *error);
        stats::add(stats::counters().reloads, stats::Reload::failed);
        return;
    }
    auto store = std::make_shared<ConfigStore>();
    if (auto failure = store->loadFile(path)) {
        logLine("error reloading config: " + *failure);
        stats::add(stats::counters().reloads, stats::Reload::failed);
        return;
    }
    // Must precede loadConfig(), which reads the process's store.
    publishConfigStore(store);
    if (auto failure = loadConfig()) {
        logLine("error reloading config: " + *failure);
        stats::add(stats::counters().reloads, stats::Reload::failed);
        return;
    }
    logLine("config was successfully reloaded");
    stats::add(stats::counters().reloads, stats::Reload::succeeded);
    tellObservers();
}

void requestReload(const std::string& path) {
    struct Requests {
        std::mutex mutex;
        std::condition_variable wake;
        std::optional<std::string> pending;  // the path of the reload waiting to run
    };
    // The thread and its requests live as long as the process.
    static Requests* requests = [] {
        auto* r = new Requests;
        std::thread([r] {
            for (;;) {
                std::unique_lock lock(r->mutex);
                r->wake.wait(lock, [r] { return r->pending.has_value(); });
                std::string next = std::move(*r->pending);
                // Emptied before the run, so a request made during the reload is kept and causes
                // another.
                r->pending.reset();
                lock.unlock();
                reloadConfig(next, std::nullopt);
            }
        }).detach();
        return r;
    }();
    {
        std::lock_guard lock(requests->mutex);
        // There is one slot: a newer path replaces one still waiting, so a burst of requests can
        // share a run.
        requests->pending = path;
    }
    requests->wake.notify_one();
}

bool startConfigWatch(const std::string& path) {
    return ConfigWatcher::start(path, [path](const std::optional<std::string>& error) { reloadConfig(path, error); });
}

}  // namespace qel
