// Following changes of the configuration file while the program runs: the
// watch reports changes, and each one reloads the whole file and, when it
// passes validation, installs the new Settings as a whole.
#pragma once

#include <optional>
#include <string>

namespace qel {

// The watch's callback: reloads `path` (none) or reports the watch's error.
// Logs "attempting to hot-reload the config" and then exactly one more line.
void reloadConfig(const std::string& path, const std::optional<std::string>& error);

// Starts the watch on `path` with reloadConfig as its callback; false when it
// could not be started (the program then runs without reloads).
bool startConfigWatch(const std::string& path);

}  // namespace qel
