#include "config/reload.h"

#include <memory>

#include "config/config_store.h"
#include "config/config_watcher.h"
#include "config/load_config.h"
#include "util/log.h"

namespace qel {

void reloadConfig(const std::string& path, const std::optional<std::string>& error) {
    logLine("attempting to hot-reload the config");
    if (error) {
        logLine("error reloading config: " + *error);
        return;
    }
    auto store = std::make_shared<ConfigStore>();
    if (auto failure = store->loadFile(path)) {
        logLine("error reloading config: " + *failure);
        return;
    }
    publishConfigStore(store);
    if (auto failure = loadConfig()) {
        logLine("error reloading config: " + *failure);
        return;
    }
    logLine("config was successfully reloaded");
}

bool startConfigWatch(const std::string& path) {
    return ConfigWatcher::start(path, [path](const std::optional<std::string>& error) { reloadConfig(path, error); });
}

}  // namespace qel
