/*
 * Watches the directory that holds the configuration file and tells a callback when to load the
 * file again. ConfigWatcher::start sets up inotify and a detached thread, which turns raw events
 * into notices, asks WatchRules::onNotice about them in order, and calls back with no value for a
 * reload or with a text for a failure. A failure ends the thread and closes the watch, so going on
 * takes a new start. The rules remember the last notice and the last resolved path without a lock,
 * because that thread alone uses them.
 */
#include "config/config_watcher.h"

#include <limits.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace qel {
namespace {

// Used both to drop repeated notices and to delay the reload. The two must agree, or a write
// dropped as a repeat could come after the reload that should have covered it.
constexpr auto kDuplicateWindow = std::chrono::milliseconds(5);

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    // Leaves "." out so that a notice for a configured "app.yaml" is spelled the same way.
    if (dir.empty() || dir == ".") return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// `path` made absolute against the working directory (resolved paths are absolute,
// notices of a relative configured path are not).
std::string absoluteOf(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    char cwd[PATH_MAX];
    // Without a working directory the path stays relative and simply fails to equal the absolute
    // resolved path.
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return cleanPath(std::string(cwd) + "/" + path);
}

}  // namespace

// Works on the text alone and does not look at links: "/a/./b//../c" becomes "/a/c".
std::string cleanPath(const std::string& path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
            // skip
        } else if (part == "..") {
            // ".." removes a preceding real name. Leading ones are kept in a relative path, as in
            // "../x", and dropped at the root, where "/.." is "/".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back("..");
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += "/";
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::optional<std::string> resolveConfigPath(const std::string& path, std::string* error) {
    char buf[PATH_MAX];
    // realpath follows every link and needs the file to exist. A link pointed at another target
    // therefore shows up as a different result.
    if (!::realpath(path.c_str(), buf)) {
        if (error) *error = "lstat " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return cleanPath(buf);
}

std::optional<WatchRules> WatchRules::make(std::string configuredPath, Resolver resolve) {
    // The file must exist when watching begins, because its resolved path is the base for later
    // comparisons.
    auto resolved = resolve(configuredPath, nullptr);
    if (!resolved) return std::nullopt;
    return WatchRules(std::move(configuredPath), std::move(*resolved), std::move(resolve));
}

WatchDecision WatchRules::onNotice(const WatchNotice& notice) {
    // The window runs from the last notice that was let through, since dropped ones do not update
    // previous_. With equal notices at 0, 3 and 6 ms, the second is dropped and the third counts.
    if (previous_ && previous_->kind == notice.kind && previous_->path == notice.path &&
        notice.at - previous_->at < kDuplicateWindow)
        return {};
    previous_ = notice;

    std::string error;
    // Resolved again at each notice, because a change to another name in the directory can
    // redirect a link on the way to the file.
    auto current = resolve_(configuredPath_, &error);
    bool concernsFile = false;
    std::string noticePath = cleanPath(notice.path);
    concernsFile =
        noticePath == resolvedPath_ || noticePath == configuredPath_ || absoluteOf(noticePath) == resolvedPath_;

    // A removal of the watched file is reported as such, before the resolution
    // error that the missing file would otherwise give.
    if (concernsFile && notice.kind == NoticeKind::removed)
        return {WatchDecision::fail, "file " + notice.path + " was removed"};
    // This applies to notices about other names too, and to the file being renamed away, which
    // leaves the path unresolvable.
    if (!current) return {WatchDecision::fail, error};

    // True when the path led to, say, /srv/v1/app.yaml before and leads to /srv/v2/app.yaml now.
    bool linkMoved = !current->empty() && *current != resolvedPath_;
    if ((notice.kind == NoticeKind::created || notice.kind == NoticeKind::written) && (concernsFile || linkMoved)) {
        // Without this update, each later created or written notice in the directory would look
        // like a moved link and cause another reload.
        resolvedPath_ = *current;
        return {WatchDecision::reload, {}};
    }
    return {};
}

bool ConfigWatcher::start(const std::string& configuredPath, Callback callback) {
    auto rules = WatchRules::make(configuredPath, resolveConfigPath);
    if (!rules) return false;
    // The directory is watched rather than the file, because a watch on the file would stay with
    // the old inode when a new file is moved into its place.
    std::string dir = directoryOf(configuredPath);
    int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    constexpr std::uint32_t mask =
        IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    if (::inotify_add_watch(fd, dir.c_str(), mask) < 0) {
        ::close(fd);
        return false;
    }
    // The thread outlives this call, so everything it needs is copied or moved in, and it owns fd
    // from here on. The callback runs on that thread and must stay usable after start returns.
    std::thread([fd, dir, rules = std::move(*rules), callback = std::move(callback)]() mutable {
        using Clock = std::chrono::steady_clock;
        struct RawNotice {
            std::uint32_t mask;
            std::string name;
            Clock::time_point at;  // when it was read from the facility
        };
        std::deque<RawNotice> queue;
        alignas(inotify_event) char buf[64 * 1024];
        // Queues what the facility reports within `timeoutMs` (-1: waits for it);
        // false with `error` set when the facility fails.
        auto readSome = [&](int timeoutMs, std::string& error) {
            pollfd pfd{fd, POLLIN, 0};
            int ready = ::poll(&pfd, 1, timeoutMs);
            if (ready < 0 && errno != EINTR) {
                error = std::string("watch error: ") + std::strerror(errno);
                return false;
            }
            // A timeout or an interrupted wait counts as success with nothing queued; callers loop
            // and ask again.
            if (ready <= 0) return true;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) return true;
            if (n <= 0) {
                error = std::string("watch error: ") + (n < 0 ? std::strerror(errno) : "end of notices");
                return false;
            }
            // All events of one read share a time, so equal neighbours among them fall within the
            // duplicate window.
            auto now = Clock::now();
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                // The name has variable length, and ev->len includes its zero padding. Building
                // the string from a C string drops that padding.
                p += sizeof(inotify_event) + ev->len;
                queue.push_back({ev->mask, ev->len ? std::string(ev->name) : std::string(), now});
            }
            return true;
        };
        for (;;) {
            std::string error;
            if (queue.empty()) {
                if (!readSome(-1, error)) {
                    callback(error);
                    break;
                }
                continue;
            }
            RawNotice raw = std::move(queue.front());
            queue.pop_front();
            // After an overflow notices are missing, and in the other cases the watched directory
            // no longer stands at its path, so watching cannot continue reliably.
            if (raw.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                callback(std::string(raw.mask & IN_Q_OVERFLOW ? "watch error: notice queue overflow"
                                                              : "watch error: directory " + dir + " is gone"));
                break;
            }
            // Events about the directory itself carry no name.
            if (raw.name.empty()) continue;
            NoticeKind kind;
            // Moving a finished file over the old one counts as creation, which makes that way of
            // saving cause a reload.
            if (raw.mask & (IN_CREATE | IN_MOVED_TO))
                kind = NoticeKind::created;
            else if (raw.mask & IN_MODIFY)
                kind = NoticeKind::written;
            else if (raw.mask & IN_DELETE)
                kind = NoticeKind::removed;
            else if (raw.mask & IN_MOVED_FROM)
                kind = NoticeKind::renamed;
            else
                kind = NoticeKind::attributes;
            auto decision = rules.onNotice({kind, joinPath(dir, raw.name), raw.at});
            if (decision.action == WatchDecision::fail) {
                callback(decision.error);
                break;
            }
            if (decision.action != WatchDecision::reload) continue;
            // Identical notices within the window count once, so the reload waits
            // until the window has passed: a truncation and the write right after it
            // give one reload that reads the written file, not the empty one.
            bool failed = false;
            for (auto until = raw.at + kDuplicateWindow; Clock::now() < until && !failed;) {
                // Rounded up, with at least 1 ms, so that poll does not wake early and spin: 3.8
                // ms left becomes 4. Events arriving meanwhile are queued with their own times and
                // judged afterwards.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
                failed = !readSome(static_cast<int>(std::max<std::int64_t>(left.count(), 1)), error);
            }
            // The reload is reported before a failure met during the wait, so the change already
            // seen is not lost.
            callback(std::nullopt);
            if (failed) {
                callback(error);
                break;
            }
        }
        ::close(fd);
    }).detach();
    return true;
}

}  // namespace qel
