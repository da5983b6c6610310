// The series a scrape gets, read from the exposition text: the process's own
// (checked against other sources than the ones the endpoint reads) and the
// round-trip times of the open sessions sorted into buckets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <time.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "stats/process_metrics.h"
#include "stats/stats_endpoint.h"
#include "transport/datagram_cipher.h"
#include "util/stats.h"

namespace qel {
namespace {

// Series (name with its labels, as written) to value.
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return out;
}

// Each transport key's datagrams, by fingerprint: every cipher of the key adds
// to the same series, and only opens that authenticate count.
TEST(Stats, TransportKeyDatagramsBySealedAndOpened) {
    const Bytes key(32, 0x3e), otherKey(32, 0x3f);
    auto cipher = DatagramCipher::create(key);
    auto sameKey = DatagramCipher::create(key);
    auto other = DatagramCipher::create(otherKey);
    Bytes d = cipher->seal(Bytes(30, 1));
    sameKey->seal(Bytes(30, 2));
    sameKey->seal(Bytes(30, 3));
    ASSERT_TRUE(sameKey->open(d));
    ASSERT_FALSE(other->open(d));
    auto series = samples(statsExposition());
    const std::string name = "qel_transport_key_datagrams_total{key=\"" + cipher->fingerprint() + "\",operation=";
    EXPECT_EQ(series[name + "\"sealed\"}"], 3);
    EXPECT_EQ(series[name + "\"opened\"}"], 1);
    const std::string otherName = "qel_transport_key_datagrams_total{key=\"" + other->fingerprint() + "\",operation=";
    EXPECT_EQ(series.count(otherName + "\"sealed\"}"), 1u);
    EXPECT_EQ(series[otherName + "\"opened\"}"], 0);
    for (const auto& [line, value] : series) EXPECT_EQ(line.find(toHex(key)), std::string::npos);
}

TEST(ProcStat, ReadsTheFieldsAfterTheCommandNameWhateverTheNameHolds) {
    // Fields 3.. of a real line: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime(14) stime(15) cutime cstime priority nice
    // threads itrealvalue starttime(22) vsize rss(24) ...
    const std::string tail =
        " S 1 10 10 0 -1 4194560 500 0 0 0 1234 567 0 0 20 0 5 0 98765 123456789 4321 18446744073709551615";
    struct Case {
        std::string text;
        std::optional<ProcStat> expected;
    };
    const ProcStat fields{1234, 567, 98765, 4321};
    const std::vector<Case> cases = {
        {"42 (qel)" + tail, fields},
        {"42 (a b) c)" + tail, fields},                  // spaces and a ')' in the name
        {"42 ((qel))" + tail, fields},
        {"42 ()" + tail, fields},
        {"42 (qel) S 1 10 10 0 -1 4194560 500 0 0 0 1234", std::nullopt},  // cut short
        {"42 qel" + tail, std::nullopt},                  // no name in parentheses
        {"42 (qel) S 1 10 10 0 -1 4194560 500 0 0 0 12x4 567 0 0 20 0 5 0 98765 1 4321", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = parseProcStat(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->userTicks, c.expected->userTicks) << c.text;
        EXPECT_EQ(got->systemTicks, c.expected->systemTicks) << c.text;
        EXPECT_EQ(got->startTicks, c.expected->startTicks) << c.text;
        EXPECT_EQ(got->residentPages, c.expected->residentPages) << c.text;
    }
}

// The boot time as /proc/stat gives it (the endpoint does not read it: a
// sandboxed service may not see it).
std::optional<double> bootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            double value = 0;
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return std::nullopt;
}

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(ProcessSeries, FollowTheProcess) {
    const auto before = samples(statsExposition());
    for (const char* name : {"process_cpu_seconds_total", "process_start_time_seconds",
                             "process_resident_memory_bytes", "process_open_fds", "process_max_fds"})
        ASSERT_EQ(before.count(name), 1u) << name;

    // Start time: /proc/stat's boot time plus the start tick, to the second.
    std::stringstream statText;
    statText << std::ifstream("/proc/self/stat").rdbuf();
    const auto stat = parseProcStat(statText.str());
    ASSERT_TRUE(stat.has_value());
    if (const auto boot = bootTime()) {
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        const double expected = *boot + static_cast<double>(stat->startTicks) / ticks;
        EXPECT_NEAR(before.at("process_start_time_seconds"), expected, 2.0);
    }

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(before.at("process_max_fds"), static_cast<double>(limit.rlim_cur));

    // Two more descriptors, 64 MiB more touched memory, some CPU time.
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC), b = ::dup(a);
    ASSERT_GE(b, 0);
    constexpr std::size_t bytes = 64 << 20;
    auto block = std::make_unique<volatile char[]>(bytes);
    for (std::size_t i = 0; i < bytes; i += 4096) block[i] = 1;
    const double cpu0 = before.at("process_cpu_seconds_total");
    // 50 ms of this thread's CPU time (bounded in wall-clock time on a busy machine).
    const double thread0 = threadCpuSeconds();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    volatile std::uint64_t spin = 0;
    while (threadCpuSeconds() < thread0 + 0.05 && std::chrono::steady_clock::now() < giveUp) spin = spin + 1;

    const auto after = samples(statsExposition());
    EXPECT_EQ(after.at("process_open_fds"), before.at("process_open_fds") + 2);
    EXPECT_GE(after.at("process_resident_memory_bytes"), before.at("process_resident_memory_bytes") + 32.0 * (1 << 20));
    EXPECT_GT(after.at("process_cpu_seconds_total"), cpu0);
    EXPECT_EQ(after.at("process_start_time_seconds"), before.at("process_start_time_seconds"));
    ::close(b);
    ::close(a);
}

std::string bucket(const char* le) { return std::string("qel_kcp_smoothed_rtt_seconds_bucket{le=\"") + le + "\"}"; }

TEST(SrttHistogram, SortsTheOpenSessionsByTheirTimeNow) {
    auto base = samples(statsExposition());
    ASSERT_EQ(base.at("qel_kcp_smoothed_rtt_seconds_count"), 0) << "no session should be open in this test";
    {
        stats::SrttShare lan, wan1, wan2, satellite, unmeasured;
        lan.update(1);
        wan1.update(30);
        wan2.update(30);
        satellite.update(5000);
        unmeasured.update(0);
        auto s = samples(statsExposition());
        struct Expect {
            const char* le;
            double count;
        };
        const Expect buckets[] = {{"0.001", 1}, {"0.002", 1}, {"0.01", 1}, {"0.02", 1}, {"0.05", 3},
                                  {"0.1", 3},   {"2", 3},     {"+Inf", 4}};
        for (const Expect& e : buckets) EXPECT_EQ(s.at(bucket(e.le)), e.count) << e.le;
        EXPECT_EQ(s.at("qel_kcp_smoothed_rtt_seconds_count"), 4);
        EXPECT_NEAR(s.at("qel_kcp_smoothed_rtt_seconds_sum"), 5.061, 1e-9);

        // A session slows down to a bucket's bound (inclusive), another one closes.
        wan1.update(150);
        satellite.update(0);
        s = samples(statsExposition());
        EXPECT_EQ(s.at(bucket("0.05")), 2);
        EXPECT_EQ(s.at(bucket("0.1")), 2);
        EXPECT_EQ(s.at(bucket("0.15")), 3);
        EXPECT_EQ(s.at(bucket("+Inf")), 3);
        EXPECT_EQ(s.at("qel_kcp_smoothed_rtt_seconds_count"), 3);
        EXPECT_NEAR(s.at("qel_kcp_smoothed_rtt_seconds_sum"), 0.181, 1e-9);
    }
    // Gone with their sessions.
    const auto s = samples(statsExposition());
    EXPECT_EQ(s.at(bucket("+Inf")), 0);
    EXPECT_EQ(s.at("qel_kcp_smoothed_rtt_seconds_count"), 0);
    EXPECT_EQ(s.at("qel_kcp_smoothed_rtt_seconds_sum"), 0);
}

}  // namespace
}  // namespace qel
