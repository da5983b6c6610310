// The process's own series, with the names and meanings of the Prometheus
// client libraries: CPU time, resident memory, start time and descriptors,
// read from /proc/self at each scrape (nothing of the tunnel is touched).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

namespace qel {

// What /proc/self/stat holds that the series need.
struct ProcStat {
    std::uint64_t userTicks = 0, systemTicks = 0;  // utime, stime
    std::uint64_t startTicks = 0;                  // starttime: after boot
    std::uint64_t residentPages = 0;               // rss
};

// Reads the text of /proc/<pid>/stat; none when it is not of that form. The
// command name, in parentheses, may hold spaces and parentheses itself.
std::optional<ProcStat> parseProcStat(std::string_view text);

// process_start_time_seconds and the other series of this process. The start
// time is worked out at the first call (from the start tick and the clocks,
// as /proc/stat may be hidden from the service); a series whose source cannot
// be read is left out, never sent as 0.
std::vector<prometheus::MetricFamily> processFamilies();

}  // namespace qel
