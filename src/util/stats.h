// Process-wide counts of what the tunnel does, read by the statistics endpoint.
// Every count is a relaxed atomic: any thread adds to it for the price of one
// atomic add, and a reader sees each count on its own (a scrape may be a few
// events behind, never torn). The counts run whether or not anyone reads them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qel::stats {

// Why an authenticated session ended.
enum class SessionEnd : std::size_t {
    idle,     // nothing arrived for the keep-alive's idle period
    revoked,  // a reload removed its client key
    error,    // its transport failed or its peer broke the multiplexer's rules
    retired,  // the client's: its stream ids ran out, a new session took the new
              // connections, and its last stream has ended
    count
};

// Why a stream carried no data.
enum class StreamRefusal : std::size_t {
    destination,  // unknown name, or not allowed for the client
    connect,      // the connection to the destination failed
    limit,        // over a per-session or per-client cap
    peer,         // the peer closed it during the stream handshake
    count
};

enum class Handshake : std::size_t { session, stream, count };

enum class HandshakeFailure : std::size_t {
    keyRefused,  // the peer's public key is not trusted here
    timeout,     // not complete within the handshake's deadline
    malformed,   // a message that did not open, verify or parse, or the wrong size
    count
};

enum class DatagramDrop : std::size_t {
    authentication,  // failed to open under tKey
    malformed,       // opened, but too short or damaged
    noSession,       // no session for its sender or conversation
    limit,           // a new session refused: over the half-open caps or the accept queue
    count
};

enum class Direction : std::size_t {
    toTunnel,    // read from local TCP connections, sent through the tunnel
    fromTunnel,  // received through the tunnel, written to TCP connections
    count
};

enum class Reload : std::size_t { succeeded, failed, count };

enum class BufferDirection : std::size_t { receive, send, count };

// Upper bounds (ms, inclusive) of the buckets that sort the open KCP sessions
// by smoothed round-trip time: 1 ms on a LAN to 2 s on the worst satellite
// hop; one more bucket takes everything longer.
inline constexpr std::array<std::uint32_t, 15> kSrttBucketBoundsMs = {1,   2,   5,   10,  20,  50,  75,  100,
                                                                      150, 200, 300, 500, 750, 1000, 2000};
inline constexpr std::size_t kSrttBuckets = kSrttBucketBoundsMs.size() + 1;

constexpr std::size_t srttBucket(std::uint32_t srttMs) {
    std::size_t i = 0;
    while (i < kSrttBucketBoundsMs.size() && srttMs > kSrttBucketBoundsMs[i]) ++i;
    return i;
}

using Count = std::atomic<std::uint64_t>;
using Level = std::atomic<std::int64_t>;

template <class Reason>
using Counts = std::array<Count, static_cast<std::size_t>(Reason::count)>;

struct Counters {
    Level sessions{0};
    Count sessionsOpened{0};
    Counts<SessionEnd> sessionsClosed{};
    Level streams{0};
    Count streamsOpened{0};
    Counts<StreamRefusal> streamsRefused{};
    Counts<Direction> relayedBytes{};
    Count messagesSealed{0};
    Count messagesOpened{0};
    std::array<Counts<HandshakeFailure>, static_cast<std::size_t>(Handshake::count)> handshakeFailures{};
    Counts<DatagramDrop> datagramsDropped{};
    Count fecShardsRecovered{0};
    Count kcpRetransmissions{0};
    Count kcpTailProbes{0};  // of the retransmissions
    Count kcpLoneCopies{0};
    // The KCP sessions that have measured a smoothed round-trip time, by
    // bucket (each session in one), and the sum of those times in ms.
    std::array<Level, kSrttBuckets> srttSessions{};
    Level srttSumMs{0};
    Count dialAttempts{0};
    Count dialFailures{0};
    Counts<Reload> reloads{};
    // UDP sockets granted a smaller buffer than asked.
    Counts<BufferDirection> udpBuffersCapped{};
};

// Constant-initialised: usable from any static initialiser or thread.
extern Counters processCounters;
inline Counters& counters() { return processCounters; }

inline void add(Count& count, std::uint64_t n = 1) { count.fetch_add(n, std::memory_order_relaxed); }
inline void add(Level& level, std::int64_t n) { level.fetch_add(n, std::memory_order_relaxed); }

template <class Reason>
void add(Counts<Reason>& counts, Reason reason, std::uint64_t n = 1) {
    add(counts[static_cast<std::size_t>(reason)], n);
}

inline void countDrop(DatagramDrop reason) { add(counters().datagramsDropped, reason); }
inline void countHandshakeFailure(Handshake which, HandshakeFailure kind) {
    add(counters().handshakeFailures[static_cast<std::size_t>(which)], kind);
}

// Adds one to a level while it lives.
class LevelHold {
public:
    explicit LevelHold(Level& level) : level_(&level) { add(*level_, 1); }
    LevelHold(const LevelHold&) = delete;
    LevelHold& operator=(const LevelHold&) = delete;
    ~LevelHold() { add(*level_, -1); }

private:
    Level* level_;
};

// One KCP session's place among the smoothed round-trip times: update() as
// the value changes (0: none, or closed); it leaves them with the object. A
// move to another bucket adds to the new one before it takes from the old, so
// a reader never sees a bucket below the sessions that are in it.
class SrttShare {
public:
    SrttShare() = default;
    SrttShare(const SrttShare&) = delete;
    SrttShare& operator=(const SrttShare&) = delete;
    ~SrttShare() { update(0); }

    void update(std::uint32_t srttMs) {
        if (srttMs == published_) return;
        Counters& c = counters();
        const std::size_t from = srttBucket(published_), to = srttBucket(srttMs);
        if (srttMs != 0 && (published_ == 0 || to != from)) add(c.srttSessions[to], 1);
        add(c.srttSumMs, static_cast<std::int64_t>(srttMs) - static_cast<std::int64_t>(published_));
        if (published_ != 0 && (srttMs == 0 || to != from)) add(c.srttSessions[from], -1);
        published_ = srttMs;
    }

private:
    std::uint32_t published_ = 0;
};

}  // namespace qel::stats
