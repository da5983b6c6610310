// Following changes of the configuration file while the program runs: the
// watch reports changes, and each one reloads the whole file and, when it
// passes validation, installs the new Settings as a whole and tells the reload
// observers.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qel {

// Called after every successful reload, once the new Settings are in force, on
// the watch thread and in the order added. An observer only hands its work to
// the thread that owns what the work touches (posts it to that thread's
// executor). May be called from any thread, also while a reload runs.
void addReloadObserver(std::function<void()> observer);

// The watch's callback: reloads `path` (none) or reports the watch's error.
// Logs "attempting to hot-reload the config" and then exactly one more line.
// Reloads never overlap: a call waits until the one running has ended.
void reloadConfig(const std::string& path, const std::optional<std::string>& error);

// A reload asked for from outside (SIGHUP): reloadConfig(path, none) on the
// reload thread, one of its own, so that the caller (the I/O thread) does not
// wait for the file or for a reload the watch is running. Requests that arrive
// while one waits to run are served by that one reload, which reads the file
// after all of them. Also works when the watch never started or has ended.
void requestReload(const std::string& path);

// Starts the watch on `path` with reloadConfig as its callback; false when it
// could not be started (the program then runs without reloads).
bool startConfigWatch(const std::string& path);

}  // namespace qel
