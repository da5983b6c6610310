// The rules of one KCP session, without I/O: its engine, its datagram paths,
// the message being read, the writer's turn, the deadline, the closed and
// failed state and the send allowance of an unvalidated server session.
//
// Every entry point takes the time (SessionTime) and says what to do: a read
// or write attempt is done (a count and an error) or must wait for data, for
// the turn or for the send window; the other steps say which waiters to wake
// (Wakes). The datagrams to send are left in sendQueue() for the socket side
// to drain (drainSendQueue), within sendAllowance(). No sockets, no timers, no
// clock: KcpSessionDriver drives this with the real clocks, the tests with a
// counter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "transport/datagram_path.h"
#include "transport/kcp_engine.h"
#include "transport/send_queue.h"
#include "util/bytes.h"
#include "util/deadline.h"

namespace qel::detail {

// Until its peer has passed the session handshake, a server session sends it
// at most this many times the bytes received from it: a datagram replayed
// from a forged source address draws no flood towards that address.
inline constexpr std::uint64_t kUnvalidatedSendFactor = 3;
// Datagrams an unvalidated session holds back for want of that allowance;
// beyond them it drops the newest (KCP sends its segments again).
inline constexpr std::size_t kUnvalidatedHeldDatagrams = 64;

// The time of one step: one instant, from which every clock of the rules is
// derived.
struct SessionTime {
    Clock::time_point now{};        // what the deadline is compared with
    Clock::time_point kcpOrigin{};  // where the KCP clock counts from: the process's start

    // `now` in whole milliseconds since the clock's epoch (the FEC encoder's 500 ms rule).
    std::uint64_t monoMs() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    }
    // The KCP clock (segment timestamps, flushes): milliseconds since
    // `kcpOrigin`, wrapping at 2^32.
    std::uint32_t kcpMs() const {
        return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - kcpOrigin).count());
    }
};

// The waiters a step may let go on; each re-tests its condition.
struct Wakes {
    bool readable = false;  // data arrived, or closed / failed / deadline changed
    bool writable = false;  // the send window is open, or closed / failed / deadline changed
    bool turn = false;      // the writer in turn finished
};

// What a session's steps did since the last take that the process statistics
// count; the driver adds them.
struct SessionCounts {
    std::uint64_t retransmissions = 0;  // segments sent again
    std::uint64_t tailProbes = 0;       // adaptive: of them, the last segment sent again after a silent round trip
    std::uint64_t loneCopies = 0;       // adaptive: small flights sent twice at once (not retransmissions)
    std::uint64_t recovered = 0;        // KCP runs recovered by FEC
    std::uint64_t forged = 0;           // datagrams that did not authenticate
    std::uint64_t malformed = 0;        // opened, shorter than a datagram's header
};

// A read or write attempt.
struct Attempt {
    enum class Kind { done, waitData, waitTurn, waitWindow };
    Kind kind = Kind::done;
    std::size_t n = 0;     // done: bytes read or written
    std::error_code ec;    // done: the failure
    Wakes wakes;           // the waiters to wake whatever the outcome
};

class KcpSessionRules {
public:
    // Null when the shard counts are unusable. `server`: a server session,
    // limited by the send allowance until markAuthenticated().
    static std::unique_ptr<KcpSessionRules> create(std::uint32_t conv, DatagramCipherPtr cipher, int dataShards,
                                                   int parityShards, bool server);
    KcpSessionRules(const KcpSessionRules&) = delete;
    KcpSessionRules& operator=(const KcpSessionRules&) = delete;

    // --- reading ---------------------------------------------------------------------
    // Bytes of exactly one message (the rest of one partly read first). What
    // arrived is returned even after close or the deadline; then the closed
    // error, the receive error, the timeout; otherwise wait for data.
    Attempt read(std::span<std::uint8_t> into, const SessionTime& t);

    // --- writing ---------------------------------------------------------------------
    // One step of a write; the writer calls it again after each wait, with the
    // same buffers and `inTurn` (false at first), which says whether it holds
    // the writer's turn. An all-empty write is done at once. Otherwise, one
    // writer at a time, then the send window (in flight + queued below sndwnd),
    // then every buffer is cut by itself at MSS into messages and flushed.
    // The parts from `lastBufferFrom` on are one buffer (cut as if joined);
    // each part before it is a buffer of its own. Adaptive sending joins all
    // parts, after the bytes that fill the last queued segment.
    // Failures, in this order: closed, the send error, the deadline passed.
    Attempt write(std::span<const std::span<const std::uint8_t>> parts, bool& inTurn, const SessionTime& t,
                  std::size_t lastBufferFrom = SIZE_MAX);

    // --- time and state ---------------------------------------------------------------
    // Waiters re-arm with the new deadline: all are woken.
    Wakes setDeadline(Deadline when);
    const Deadline& deadline() const { return deadline_; }
    // The periodic flush; `nextInUs` is when it wants to run again.
    struct Tick {
        Wakes wakes;
        std::int64_t nextInUs = 1000;
    };
    Tick tick(const SessionTime& t);
    // When the periodic flush next has work, from `t` (long when the engine
    // is idle): in milliseconds, at least 1; in microseconds, at least
    // kMinTickUs (a paced segment may be due within the millisecond).
    std::int32_t nextTickInMs(const SessionTime& t) const;
    std::int64_t nextTickInUs(const SessionTime& t) const;
    static constexpr std::int64_t kMinTickUs = 100;

    // Closing: a last best-effort flush (none after a send error), then closed;
    // every waiter is woken. `drainLast`: the datagrams left in sendQueue() may
    // be sent once more, best effort (never for an unvalidated server session);
    // the socket side then calls dropQueued(). A second close gives the closed error.
    struct Closing {
        std::error_code ec;
        bool drainLast = false;
        Wakes wakes;
    };
    Closing close(const SessionTime& t);
    bool closed() const { return closed_; }

    // --- input --------------------------------------------------------------------------
    // Datagrams of one receive batch: begin, any number of inputs, end.
    void beginInput();
    bool inBatch() const { return inBatch_; }
    // A datagram as received (opened here) or a plaintext the listener opened.
    void inputDatagram(std::span<std::uint8_t> datagram, const SessionTime& t);
    void inputPlaintext(std::span<const std::uint8_t> plaintext, const SessionTime& t);
    Wakes endInput(const SessionTime& t);
    // The receive side failed: reads report it from now on.
    Wakes failReceive(std::error_code ec);

    // --- sending -------------------------------------------------------------------------
    SendQueue& sendQueue() { return sendQueue_; }
    // Bytes the socket side may send now: none (no limit) but for an
    // unvalidated server session.
    std::optional<std::size_t> sendAllowance() const;
    // The socket side sent `bytes` within the allowance.
    void countSent(std::size_t bytes);
    // The socket failed on sending: writes report it, nothing more is queued.
    Wakes failSend(std::error_code ec);
    const std::error_code& sendError() const { return writeError_; }
    void dropQueued() { sendQueue_.clear(); }
    std::uint64_t sendQueueDrops() const { return queueDrops_; }

    // --- validation ----------------------------------------------------------------------
    // A datagram of `bytes` from the peer arrived (counted before validation).
    void countReceived(std::size_t bytes);
    // The peer passed the session handshake: no more allowance. True when this
    // changed anything (open and not yet authenticated).
    bool markAuthenticated();
    bool authenticated() const { return authenticated_; }

    // --- settings --------------------------------------------------------------------------
    bool setMtu(int mtu);
    void setNoDelay(int nodelay, int interval, int resend, int nc);
    void setAckNoDelay(bool on);
    Wakes setWindows(int sndwnd, int rcvwnd);
    // Adaptive sending (KcpEngine::setAdaptive) and parity that follows the
    // loss the engine sees; off: the protocol's own rules and every parity shard.
    Wakes setAdaptive(bool on, std::uint32_t sendCap);

    std::uint32_t conv() const { return engine_.conv(); }
    std::size_t mss() const { return static_cast<std::size_t>(engine_.mss()); }
    std::uint32_t smoothedRtt() const { return engine_.smoothedRtt(); }
    std::size_t preferredWriteBytes() const { return engine_.preferredWriteBytes(); }
    KcpEngine::Stats stats() const { return engine_.stats(); }
    // The counts since the last take.
    SessionCounts takeCounts();
    const RateController& rateControllerForTest() const { return engine_.rateController(); }

private:
    KcpSessionRules(std::uint32_t conv, std::unique_ptr<OutboundPath> out, std::unique_ptr<InboundPath> in,
                    bool server);

    void onOutput(ByteSpan kcp);
    Wakes afterEngine() const;
    // The clocks of the step under way, for the engine and the FEC encoder.
    void at(const SessionTime& t);
    bool deadlinePassedAt(const SessionTime& t) const { return deadline_ && t.now >= *deadline_; }
    std::error_code writeFailure(const SessionTime& t) const;

    std::unique_ptr<OutboundPath> out_;
    std::unique_ptr<InboundPath> in_;
    KcpEngine engine_;
    std::vector<ByteSpan> pieces_;  // write: the parts of one message being gathered
    const bool server_;
    std::uint64_t outputMonoMs_ = 0;  // the monotonic clock of the engine step under way
    // The engine's counts at the last takeCounts.
    std::uint64_t retransmitsTaken_ = 0, tailProbesTaken_ = 0, loneCopiesTaken_ = 0;

    SendQueue sendQueue_;
    std::uint64_t queueDrops_ = 0;

    bool writing_ = false;
    bool inBatch_ = false;
    Deadline deadline_;
    bool closed_ = false;
    std::error_code readError_;
    std::error_code writeError_;

    // Server sessions before validation: bytes received from and sent to the peer.
    bool authenticated_ = false;
    std::uint64_t receivedBytes_ = 0;
    std::uint64_t sentBytes_ = 0;

    Bytes partial_;  // the message being read, from partialOffset_
    std::size_t partialOffset_ = 0;
};

}  // namespace qel::detail
