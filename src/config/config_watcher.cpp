#include "config/config_watcher.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace qel {
namespace {

constexpr auto kDuplicateWindow = std::chrono::milliseconds(5);

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir == ".") return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// `path` made absolute against the working directory (resolved paths are absolute,
// notices of a relative configured path are not).
std::string absoluteOf(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return cleanPath(std::string(cwd) + "/" + path);
}

}  // namespace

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
    if (!::realpath(path.c_str(), buf)) {
        if (error) *error = "lstat " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return cleanPath(buf);
}

std::optional<WatchRules> WatchRules::make(std::string configuredPath, Resolver resolve) {
    auto resolved = resolve(configuredPath, nullptr);
    if (!resolved) return std::nullopt;
    return WatchRules(std::move(configuredPath), std::move(*resolved), std::move(resolve));
}

WatchDecision WatchRules::onNotice(const WatchNotice& notice) {
    if (previous_ && previous_->kind == notice.kind && previous_->path == notice.path &&
        notice.at - previous_->at < kDuplicateWindow)
        return {};
    previous_ = notice;

    std::string error;
    auto current = resolve_(configuredPath_, &error);
    bool concernsFile = false;
    std::string noticePath = cleanPath(notice.path);
    concernsFile =
        noticePath == resolvedPath_ || noticePath == configuredPath_ || absoluteOf(noticePath) == resolvedPath_;

    // A removal of the watched file is reported as such, before the resolution
    // error that the missing file would otherwise give.
    if (concernsFile && notice.kind == NoticeKind::removed)
        return {WatchDecision::fail, "file " + notice.path + " was removed"};
    if (!current) return {WatchDecision::fail, error};

    bool linkMoved = !current->empty() && *current != resolvedPath_;
    if ((notice.kind == NoticeKind::created || notice.kind == NoticeKind::written) && (concernsFile || linkMoved)) {
        resolvedPath_ = *current;
        return {WatchDecision::reload, {}};
    }
    return {};
}

bool ConfigWatcher::start(const std::string& configuredPath, Callback callback) {
    auto rules = WatchRules::make(configuredPath, resolveConfigPath);
    if (!rules) return false;
    std::string dir = directoryOf(configuredPath);
    int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    constexpr std::uint32_t mask =
        IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    if (::inotify_add_watch(fd, dir.c_str(), mask) < 0) {
        ::close(fd);
        return false;
    }
    std::thread([fd, dir, rules = std::move(*rules), callback = std::move(callback)]() mutable {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                callback(std::string("watch error: ") + (n < 0 ? std::strerror(errno) : "end of notices"));
                break;
            }
            bool ended = false;
            for (char* p = buf; p < buf + n && !ended;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + ev->len;
                if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    callback(std::string(ev->mask & IN_Q_OVERFLOW ? "watch error: notice queue overflow"
                                                                  : "watch error: directory " + dir + " is gone"));
                    ended = true;
                    break;
                }
                if (ev->len == 0) continue;
                NoticeKind kind;
                if (ev->mask & (IN_CREATE | IN_MOVED_TO))
                    kind = NoticeKind::created;
                else if (ev->mask & IN_MODIFY)
                    kind = NoticeKind::written;
                else if (ev->mask & IN_DELETE)
                    kind = NoticeKind::removed;
                else if (ev->mask & IN_MOVED_FROM)
                    kind = NoticeKind::renamed;
                else
                    kind = NoticeKind::attributes;
                WatchNotice notice{kind, joinPath(dir, ev->name), std::chrono::steady_clock::now()};
                auto decision = rules.onNotice(notice);
                if (decision.action == WatchDecision::reload) {
                    callback(std::nullopt);
                } else if (decision.action == WatchDecision::fail) {
                    callback(decision.error);
                    ended = true;
                }
            }
            if (ended) break;
        }
        ::close(fd);
    }).detach();
    return true;
}

}  // namespace qel
