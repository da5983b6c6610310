// The process log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS message".
// One process-wide lock and one write(2) per line, so lines never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qel {

void logLine(std::string_view message);

// Text from outside (a name a peer sent) made fit for a log line: bytes other
// than printable ASCII, and the backslash, written as \xNN.
std::string logSafe(std::string_view text);

// Writes the message as a log line and ends the process at once with status 1,
// without closing or flushing anything else.
[[noreturn]] void fatal(std::string_view message);

// Tests: divert whole lines (with their time prefix and newline) to a sink;
// an empty function restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

}  // namespace qel
