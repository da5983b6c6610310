// The watch on the configuration file. It watches the directory of the
// configured path (inotify) on a thread of its own and calls back, one notice
// after another, with either a change of the file or an error; after an error
// or the removal of the file the watch ends for good.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qel {

enum class NoticeKind { created, written, removed, renamed, attributes };

struct WatchNotice {
    NoticeKind kind;
    std::string path;  // directory as written in the configured path, joined with the entry name
    std::chrono::steady_clock::time_point at;
};

// What the watch does with one notice.
struct WatchDecision {
    enum Action { ignore, reload, fail } action = ignore;
    std::string error;  // for fail: the text passed to the callback; the watch then ends
};

// The rules applied to each notice, apart from the facility that produces them.
class WatchRules {
public:
    // Resolves symbolic links and cleans the result; none when the path cannot be resolved.
    using Resolver = std::function<std::optional<std::string>(const std::string&, std::string* error)>;

    // None when the configured path cannot be resolved (the watch does not start).
    static std::optional<WatchRules> make(std::string configuredPath, Resolver resolve);

    WatchDecision onNotice(const WatchNotice& notice);
    const std::string& resolvedPath() const { return resolvedPath_; }

private:
    WatchRules(std::string configured, std::string resolved, Resolver resolve)
        : configuredPath_(std::move(configured)), resolvedPath_(std::move(resolved)), resolve_(std::move(resolve)) {}

    std::string configuredPath_;
    std::string resolvedPath_;
    Resolver resolve_;
    std::optional<WatchNotice> previous_;
};

// Symbolic links resolved (realpath) and the result cleaned.
std::optional<std::string> resolveConfigPath(const std::string& path, std::string* error);
// Lexical cleaning: repeated separators, "." elements and resolvable ".." removed.
std::string cleanPath(const std::string& path);

class ConfigWatcher {
public:
    // Called on the watch thread: none for a change, or the error text.
    using Callback = std::function<void(const std::optional<std::string>& error)>;

    // Starts the watch thread; false (and nothing started) when the path cannot
    // be resolved or its directory cannot be watched.
    static bool start(const std::string& configuredPath, Callback callback);
};

}  // namespace qel
