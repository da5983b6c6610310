/*
 * Formats, writes and escapes log lines. A line is built complete before the lock is taken, then
 * goes to the sink if one is set, otherwise to standard error; the lock also guards replacement of
 * the sink.
 */
#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace qel {
namespace {

// Created at first use, so logging works from other static initialisers too.
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

LogSink& sink() {
    static LogSink s;
    return s;
}

std::string formatLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line.append(message);
    // A message that brings its own final newline doesn't get a second one.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
}

void writeAll(int fd, const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    // write() may take only part of the line or be interrupted by a signal; any other error drops
    // the rest, as there is nowhere to report it.
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

}  // namespace

void logLine(std::string_view message) {
    std::string line = formatLine(message);
    // Held while the sink runs, so a sink must not log or call setLogSink itself.
    std::lock_guard lock(logMutex());
    if (sink())
        sink()(line);
    else
        writeAll(STDERR_FILENO, line);
}

std::string logSafe(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unsigned, because a negative char would index kHex out of range.
        const auto b = static_cast<unsigned char>(c);
        // Escaping the backslash too keeps the result unambiguous: a newline becomes \x0a, a typed
        // backslash \x5c.
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
}

void fatal(std::string_view message) {
    logLine(message);
    ::_exit(1);
}

void setLogSink(LogSink s) {
    std::lock_guard lock(logMutex());
    sink() = std::move(s);
}

}  // namespace qel
