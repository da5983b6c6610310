/*
 * Builds Prometheus metric families about the running process from Linux procfs, the system clocks
 * and the descriptor limit. The CPU, start time and memory families share one read of the stat
 * file per call. A value that cannot be obtained leaves out its own family, and the remaining ones
 * are still returned.
 */
#include "stats/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

namespace qel {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

std::optional<ProcStat> parseProcStat(std::string_view text) {
    // pid (comm) state ppid ...: the fields after the last ')' are numbered from 3.
    const auto close = text.rfind(')');
    // The command name may itself contain spaces and parentheses, so only the last closing one
    // ends it. In "7 (a) b) S 1" the rest starts at S, which is field 3.
    if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    ProcStat out;
    struct Wanted {
        int field;
        std::uint64_t* into;
    };
    // The entries must stay in ascending field order, because the loop passes over the text once
    // and waits for one entry at a time.
    const Wanted wanted[] = {
        {14, &out.userTicks}, {15, &out.systemTicks}, {22, &out.startTicks}, {24, &out.residentPages}};
    std::size_t next = 0;
    int field = 2;
    while (next < std::size(wanted)) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        // The last token has no space after it; find then returns npos, and the minimum takes the
        // rest of the text.
        const auto end = std::min(rest.find(' '), rest.size());
        const std::string_view token = rest.substr(0, end);
        rest.remove_prefix(end);
        ++field;
        if (field != wanted[next].field) continue;
        const auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), *wanted[next].into);
        // The whole token must be an unsigned number that fits 64 bits: "12x" and "-1" both reject
        // the entire text.
        if (ec != std::errc() || p != token.data() + token.size()) return std::nullopt;
        ++next;
    }
    return out;
}

namespace {

std::optional<std::string> readFile(const char* path) {
    // Files in procfs report a size of zero, so the content is read to its end, not by size.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

double secondsOf(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

// The wall-clock time the process started: now, less the time since boot, plus
// the start tick (both after boot, suspended time included).
std::optional<double> startTime(const ProcStat& stat, long ticksPerSecond) {
    timespec wall{}, boot{};
    if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return std::nullopt;
    const double started = static_cast<double>(stat.startTicks) / static_cast<double>(ticksPerSecond);
    // With a wall clock of 1000000 s, 5000 s since boot and start tick 30000 at 100 ticks per
    // second, the process started at 1000000 - 5000 + 300 = 995300.
    return secondsOf(wall) - secondsOf(boot) + started;
}

// Open descriptors of the process, less the one that lists them.
std::optional<double> openFds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    // The check for zero keeps the unsigned subtraction from wrapping.
    return count > 0 ? static_cast<double>(count - 1) : 0.0;
}

MetricFamily single(std::string name, std::string help, MetricType type, double value) {
    MetricFamily f{std::move(name), std::move(help), type, {}};
    ClientMetric m;
    if (type == MetricType::Counter) m.counter.value = value;
    else m.gauge.value = value;
    f.metric.push_back(std::move(m));
    return f;
}

}  // namespace

std::vector<MetricFamily> processFamilies() {
    std::vector<MetricFamily> out;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const auto text = readFile("/proc/self/stat");
    const auto stat = text ? parseProcStat(*text) : std::nullopt;
    if (stat && ticks > 0) {
        out.push_back(single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                             MetricType::Counter,
                             static_cast<double>(stat->userTicks + stat->systemTicks) / static_cast<double>(ticks)));
        // Computed once and kept, since the two clocks are read at slightly different moments and
        // the wall clock can be set; a fresh result on each call would make the start time drift.
        static const std::optional<double> started = startTime(*stat, ticks);
        if (started)
            out.push_back(single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                                 MetricType::Gauge, *started));
    }
    if (stat && pageSize > 0)
        out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                             static_cast<double>(stat->residentPages) * static_cast<double>(pageSize)));
    if (const auto fds = openFds())
        out.push_back(single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
    rlimit limit{};
    // An unlimited soft limit has no number to report, so the family is left out.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        out.push_back(single("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                             static_cast<double>(limit.rlim_cur)));
    return out;
}

}  // namespace qel
