/*
 * Turns the process's atomic counts into Prometheus metric families and serves them over HTTP. A
 * scrape runs Collector::Collect(), which loads the current values from stats::counters(), adds
 * the per-key datagram counts and the /proc series, and returns families built afresh, so nothing
 * is kept between scrapes. The values are loaded one after another rather than as a snapshot, so
 * related series may differ by events that happen during the scrape. statsExposition() runs the
 * same collection without a server, while StatsEndpoint::start() opens the listener, then
 * registers the collector with it.
 */
#include "stats/stats_endpoint.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <exception>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "stats/process_metrics.h"
#include "transport/datagram_cipher.h"
#include "util/stats.h"
#include "util/version.h"

namespace qel {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Relaxed loads are enough because a value is only reported and orders no other memory. A double
// holds whole numbers exactly up to 2^53; a larger count is rounded.
double valueOf(const stats::Count& count) { return static_cast<double>(count.load(std::memory_order_relaxed)); }
double valueOf(const stats::Level& level) { return static_cast<double>(level.load(std::memory_order_relaxed)); }

// The serializer reads the member that matches the family's type, so `type` here must be the
// family's own. Anything but Counter lands in the gauge, which is why srttHistogram() fills its
// metric by hand.
ClientMetric sample(MetricType type, double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    if (type == MetricType::Counter) m.counter.value = value;
    else m.gauge.value = value;
    return m;
}

// Passing one `type` to both the family and sample() keeps the two in step.
MetricFamily single(std::string name, std::string help, MetricType type, double value) {
    MetricFamily f{std::move(name), std::move(help), type, {}};
    f.metric.push_back(sample(type, value));
    return f;
}

// A counter with one label, one value per reason, named in the reasons' order.
template <std::size_t N>
MetricFamily byReason(std::string name, std::string help, const char* label,
                      const std::array<stats::Count, N>& counts, const char* const (&names)[N]) {
    // N is deduced from the counts and from the names, so lists of different length do not
    // compile. Their order is not checked: names[i] labels counts[i], and a reason inserted in one
    // must go to the same place in the other.
    MetricFamily f{std::move(name), std::move(help), MetricType::Counter, {}};
    // Reasons still at zero are sent too, so each labelled series exists from the first scrape and
    // its first increase can be seen.
    for (std::size_t i = 0; i < N; ++i)
        f.metric.push_back(sample(MetricType::Counter, valueOf(counts[i]), {{label, names[i]}}));
    return f;
}

// The open KCP sessions by their smoothed round-trip time now: each bucket
// counts the sessions at or below its bound, the count is the sessions that
// have measured one and the sum their times. It describes the sessions of the
// moment, as a gauge does: counts fall as sessions close or speed up.
MetricFamily srttHistogram(const stats::Counters& c) {
    MetricFamily f{"qel_kcp_smoothed_rtt_seconds",
                   "Smoothed round-trip times of the open KCP sessions that have measured one, at the time of the "
                   "scrape (buckets fall as sessions close).",
                   MetricType::Histogram,
                   {}};
    ClientMetric m;
    // Prometheus buckets are cumulative, so this is a running total: 2, 0 and 3 sessions in the
    // first three buckets are sent as 2, 2 and 5.
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < stats::kSrttBuckets; ++i) {
        // Never negative: a session is added to its new bucket before it leaves the old one.
        const auto inBucket = c.srttSessions[i].load(std::memory_order_relaxed);
        // The level is signed and the total is not: a negative value would wrap to a huge count in
        // the cast, so it adds nothing.
        below += inBucket > 0 ? static_cast<std::uint64_t>(inBucket) : 0;
        // A bucket past the end of the bounds has no upper limit, so its sessions enter only the
        // total. The bounds are in milliseconds and the series in seconds: a bound of 50 would be
        // sent as 0.05.
        if (i < stats::kSrttBucketBoundsMs.size())
            m.histogram.bucket.push_back({below, stats::kSrttBucketBoundsMs[i] / 1000.0});
    }
    // Taken from the same running total as the buckets, not from a separate count, so it cannot be
    // less than the last of them even when sessions move during the loop.
    m.histogram.sample_count = below;  // the +Inf bucket
    // Loaded apart from the buckets, so the sum may briefly include a change that they do not
    // show, or the reverse.
    m.histogram.sample_sum = valueOf(c.srttSumMs) / 1000.0;
    f.metric.push_back(std::move(m));
    return f;
}

// Holds no state, so the exposer's serving threads may call Collect() at the same time without a
// lock here; what is shared lies behind the atomics and the key table's own mutex.
class Collector final : public prometheus::Collectable {
public:
    std::vector<MetricFamily> Collect() const override;
};

std::vector<MetricFamily> Collector::Collect() const {
    const stats::Counters& c = stats::counters();
    std::vector<MetricFamily> out;
    {
        // The information is in the labels; the constant 1 lets a query multiply another series by
        // this one to attach the version to it.
        MetricFamily f{"qel_build_info",
                       "The running program: its version and the git commit it was built from (empty when it was "
                       "not built from a git checkout); the value is always 1.",
                       MetricType::Gauge,
                       {}};
        f.metric.push_back(sample(MetricType::Gauge, 1.0,
                                  {{"version", std::string(qelVersion())}, {"commit", std::string(qelCommit())}}));
        out.push_back(std::move(f));
    }
    out.push_back(single("qel_sessions", "Authenticated sessions open now.", MetricType::Gauge, valueOf(c.sessions)));
    out.push_back(single("qel_sessions_opened_total", "Sessions that completed the session handshake.",
                         MetricType::Counter, valueOf(c.sessionsOpened)));
    // The names follow the index of c.sessionsClosed: entry 0 is sent as idle and entry 3 as
    // retired. The same holds for the other byReason() calls below.
    out.push_back(byReason("qel_sessions_closed_total",
                           "Authenticated sessions closed: idle (nothing arrived for the idle period), revoked (a "
                           "reload removed the client key), error (the transport failed or the peer broke the "
                           "multiplexer's rules), retired (the client's: its stream ids ran out, a new session took "
                           "the new connections, and its last stream has ended).",
                           "reason", c.sessionsClosed, {"idle", "revoked", "error", "retired"}));
    out.push_back(single("qel_streams", "Streams relaying now.", MetricType::Gauge, valueOf(c.streams)));
    out.push_back(single("qel_streams_opened_total", "Streams that completed the stream handshake and relayed.",
                         MetricType::Counter, valueOf(c.streamsOpened)));
    out.push_back(byReason("qel_streams_refused_total",
                           "Streams that carried no data: destination (unknown or not allowed for the client), "
                           "connect (the destination could not be reached), limit (over a per-session or per-client "
                           "cap), peer (closed by the peer during the stream handshake).",
                           "reason", c.streamsRefused, {"destination", "connect", "limit", "peer"}));
    out.push_back(byReason("qel_relayed_bytes_total",
                           "Bytes relayed: to_tunnel (read from TCP connections), from_tunnel (written to them).",
                           "direction", c.relayedBytes, {"to_tunnel", "from_tunnel"}));
    out.push_back(single("qel_messages_sealed_total", "Messages sealed (signed and encrypted).", MetricType::Counter,
                         valueOf(c.messagesSealed)));
    out.push_back(single("qel_messages_opened_total", "Messages opened and accepted.", MetricType::Counter,
                         valueOf(c.messagesOpened)));
    {
        MetricFamily f{"qel_handshake_failures_total",
                       "Failed handshakes by handshake and kind: key_refused (the peer's public key is not trusted), "
                       "timeout, malformed (a message that did not open, verify or parse, or had the wrong size).",
                       MetricType::Counter,
                       {}};
        // Both lists follow the indexes of c.handshakeFailures, handshake first and kind second:
        // [1][1] is sent as stream, timeout. With the skipped pair this gives 2 * 3 - 1 = 5
        // series.
        const char* which[] = {"session", "stream"};
        const char* kinds[] = {"key_refused", "timeout", "malformed"};
        for (std::size_t h = 0; h < std::size(which); ++h)
            for (std::size_t k = 0; k < std::size(kinds); ++k) {
                // A stream's peer is the session's: its key was checked once, there.
                if (h == 1 && k == 0) continue;
                f.metric.push_back(sample(MetricType::Counter, valueOf(c.handshakeFailures[h][k]),
                                          {{"handshake", which[h]}, {"kind", kinds[k]}}));
            }
        out.push_back(std::move(f));
    }
    out.push_back(byReason("qel_datagrams_dropped_total",
                           "Datagrams dropped: authentication (did not open under tKey), malformed, no_session (no "
                           "session for the sender or its conversation), limit (a new session over the caps).",
                           "reason", c.datagramsDropped, {"authentication", "malformed", "no_session", "limit"}));
    {
        MetricFamily f{"qel_transport_key_datagrams_total",
                       "Datagrams under each transport key used since the start: sealed, and opened (that "
                       "authenticated under it); the key is named by its fingerprint, the first 8 hex digits of its "
                       "SHA-256. A key should be rotated before 2^31 sealed.",
                       MetricType::Counter,
                       {}};
        // transportKeyCounts() returns a copy made under its lock, so building the samples does
        // not hold up a thread that is creating a cipher. Before the first key is used the family
        // goes out without samples.
        for (const auto& key : transportKeyCounts()) {
            f.metric.push_back(sample(MetricType::Counter, static_cast<double>(key.sealed),
                                      {{"key", key.fingerprint}, {"operation", "sealed"}}));
            f.metric.push_back(sample(MetricType::Counter, static_cast<double>(key.opened),
                                      {{"key", key.fingerprint}, {"operation", "opened"}}));
        }
        out.push_back(std::move(f));
    }
    out.push_back(single("qel_fec_shards_recovered_total", "Data shards rebuilt by forward error correction.",
                         MetricType::Counter, valueOf(c.fecShardsRecovered)));
    out.push_back(single("qel_kcp_retransmissions_total", "KCP segments sent again.", MetricType::Counter,
                         valueOf(c.kcpRetransmissions)));
    out.push_back(single("qel_kcp_tail_probes_total",
                         "Of the retransmissions, last segments sent again after a round trip without an "
                         "acknowledgement (adaptive sending).",
                         MetricType::Counter, valueOf(c.kcpTailProbes)));
    out.push_back(single("qel_kcp_lone_copies_total",
                         "Small flights sent twice at once while loss is seen (adaptive sending; not "
                         "retransmissions).",
                         MetricType::Counter, valueOf(c.kcpLoneCopies)));
    out.push_back(srttHistogram(c));
    out.push_back(single("qel_dial_attempts_total", "Sessions the client tried to open.", MetricType::Counter,
                         valueOf(c.dialAttempts)));
    out.push_back(single("qel_dial_failures_total", "Session attempts that failed before the session was open.",
                         MetricType::Counter, valueOf(c.dialFailures)));
    out.push_back(byReason("qel_reloads_total", "Configuration reloads by result.", "result", c.reloads,
                           {"succeeded", "failed"}));
    out.push_back(byReason("qel_udp_buffer_capped_total",
                           "UDP sockets granted a smaller buffer than asked (raise net.core.rmem_max or wmem_max).",
                           "direction", c.udpBuffersCapped, {"receive", "send"}));
    // Read last and at each scrape. The families are moved out of the temporary vector, which
    // spares copying their strings and samples.
    auto process = processFamilies();
    out.insert(out.end(), std::make_move_iterator(process.begin()), std::make_move_iterator(process.end()));
    return out;
}

}  // namespace

// A collector made for this call gives the same series as the registered one, as it has no state;
// no listener needs to be running.
std::string statsExposition() {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, Collector().Collect());
    return out.str();
}

// The order of the members matters: they are destroyed in reverse, so the exposer stops its
// threads while the collector still exists. The collector has to be owned here because the
// exposer's registry keeps only a weak pointer to it; without this owner its series would vanish
// from the scrapes.
struct StatsEndpoint::Impl {
    std::shared_ptr<Collector> collector = std::make_shared<Collector>();
    std::unique_ptr<prometheus::Exposer> exposer;
};

StatsEndpoint::StatsEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header because destroying a unique_ptr<Impl> needs the complete
// Impl. Destroying the endpoint closes the listener.
StatsEndpoint::~StatsEndpoint() = default;

std::expected<std::unique_ptr<StatsEndpoint>, std::string> StatsEndpoint::start(const std::string& address) {
    auto impl = std::make_unique<Impl>();
    // The exposer binds its port in its constructor and throws when it cannot, for example when
    // the port is taken. The catch turns that into the returned error text, and the unfinished
    // Impl is freed on return.
    try {
        // Two serving threads; a scraper that stalls is cut off after 10 s.
        impl->exposer = std::make_unique<prometheus::Exposer>(std::vector<std::string>{
            "listening_ports", address, "num_threads", "2", "request_timeout_ms", "10000"});
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Must come before `impl` is moved from below. The server is listening already, so a scrape
    // that arrives before this line gets a page without these series.
    impl->exposer->RegisterCollectable(impl->collector);
    // The constructor is private, so make_unique cannot call it.
    return std::unique_ptr<StatsEndpoint>(new StatsEndpoint(std::move(impl)));
}

}  // namespace qel
