// The statistics endpoint: the process's counts (util/stats.h) in the
// Prometheus text format, served over HTTP at GET /metrics by prometheus-cpp's
// exposer on threads of its own. It reads the counts and touches nothing else:
// no session, stream or setting is reachable from it, and no label carries an
// address or a key, so the series stay a small fixed set.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace qel {

// What a scrape of /metrics gets from the process's counts (without the
// exposer's own series), in the text format.
std::string statsExposition();

class StatsEndpoint {
public:
    // Listens on `address` ("127.0.0.1:9464"); the error text on failure.
    static std::expected<std::unique_ptr<StatsEndpoint>, std::string> start(const std::string& address);

    ~StatsEndpoint();
    StatsEndpoint(const StatsEndpoint&) = delete;
    StatsEndpoint& operator=(const StatsEndpoint&) = delete;

private:
    struct Impl;
    explicit StatsEndpoint(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qel
