#include "config/reload.h"

#include <memory>
#include <mutex>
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

bool startConfigWatch(const std::string& path) {
    return ConfigWatcher::start(path, [path](const std::optional<std::string>& error) { reloadConfig(path, error); });
}

}  // namespace qel
