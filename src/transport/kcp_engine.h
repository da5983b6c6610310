// The KCP engine: ARQ over datagrams as a pure state machine with an injected
// clock. It knows nothing of sockets, ciphers or FEC.
//
//   send(message)  -> send queue -> (flush: as the windows allow) -> send buffer -> output
//   input(bytes)   -> acks / una clean the send buffer; pushes fill the receive
//                     buffer -> in order into the receive queue -> recv()
//
// Message mode only: every message is exactly one segment with frg 0 (the caller
// cuts at mss()). Time is milliseconds as a wrapping uint32; all comparisons use
// signed differences. The output callback receives one buffer of whole segments
// (at most mtu() bytes) at a time and must not call back into the engine.
//
// Where that buffer is gathered: in the engine's own memory, or, with an output
// area set, straight in memory of the owner's (the datagram the segments will
// travel in), so that they are written once. The bytes are the same either way.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "transport/rate_controller.h"
#include "util/bytes.h"

namespace qel {

// Fixed values of the KCP protocol.
namespace kcp {
inline constexpr std::uint8_t cmdPush = 81;
inline constexpr std::uint8_t cmdAck = 82;
inline constexpr std::uint8_t cmdWindowProbe = 83;
inline constexpr std::uint8_t cmdWindowTell = 84;
inline constexpr int headerSize = 24;
inline constexpr std::uint32_t maxRto = 60000;
inline constexpr std::uint32_t minRtoNormal = 100;
inline constexpr std::uint32_t minRtoNoDelay = 30;
inline constexpr std::uint32_t initialRto = 200;
inline constexpr int minInterval = 10;
inline constexpr int maxInterval = 5000;
}  // namespace kcp

// Implementation choices of this engine (not visible to the peer as fixed values).
namespace kcpimpl {
inline constexpr std::uint32_t probeWaitInitial = 1000;  // first window probe after the peer's window closed
inline constexpr std::uint32_t probeWaitLimit = 120000;
// Adaptive sending: the send window's cap when none is configured, how long
// a queue of unsent segments may hold the writer's data at the pacing rate
// (and at least), and how much a pacing burst may send at once.
inline constexpr std::uint32_t adaptiveSendCap = 8192;
inline constexpr std::uint64_t queueAtPaceUs = 2000;
inline constexpr std::size_t minQueuedSegments = 8;
inline constexpr std::uint64_t paceBurstUs = 500;
inline constexpr std::uint64_t writeAtPaceUs = 2000;
inline constexpr std::size_t minPreferredWrite = 8192;
// An idle engine (nothing to send, acknowledge or time) wakes this seldom.
inline constexpr std::uint32_t idleCheckMs = 10000;
// Adaptive sending: a small flight sent with nothing before it in flight goes
// twice, while the loss seen in either direction is at least this.
inline constexpr double loneCopyLoss = 0.002;
// The peer's segments count towards the incoming loss once this many arrived in order.
inline constexpr std::uint32_t incomingLossFromSn = 16;
}  // namespace kcpimpl

inline std::int32_t timeDiff(std::uint32_t later, std::uint32_t earlier) {
    return static_cast<std::int32_t>(later - earlier);
}

class KcpEngine {
public:
    using Output = std::function<void(ByteSpan segments)>;
    // Writable memory for the next buffer of segments, at least mtu() bytes.
    using OutputArea = std::function<std::span<std::uint8_t>()>;

    // Defaults of a new session: KCP MTU 1400 - 28, windows 32/32, interval 100,
    // nodelay 0 (min RTO 100), RTO 200, fast retransmit off, congestion control on
    // (cwnd 1, ssthresh 2), acknowledgements wait for the flush.
    KcpEngine(std::uint32_t conv, Output output);

    std::uint32_t conv() const { return conv_; }

    // Asked once at the start of every buffer of segments; the output callback
    // then receives a buffer at the start of that area. A buffer that does not
    // fit it (an area under mtu(), or one segment queued under a larger MTU)
    // is gathered in the engine's own memory. Unset (the default): always there.
    void setOutputArea(OutputArea area) { outputArea_ = std::move(area); }

    // --- settings ---------------------------------------------------------------
    // kcpMtu = bytes of whole segments per datagram; false (nothing changed) when <= 24.
    bool setMtu(int kcpMtu);
    int mtu() const { return mtu_; }
    int mss() const { return mtu_ - kcp::headerSize; }
    // A negative argument leaves that value unchanged. nodelay also sets the minimum
    // RTO; interval is clamped to 10..5000 ms.
    void setNoDelay(int nodelay, int interval, int resend, int nc);
    void setAckNoDelay(bool on) { ackNoDelay_ = on; }
    // A value <= 0 leaves that window unchanged.
    void setWindows(int sndwnd, int rcvwnd);
    // Adaptive sending (off: the protocol's own rules, exactly): new data
    // paced at the delivery-rate model's rate and bounded by its window
    // (whatever nc says), losses found by time (a segment sent before one
    // acknowledged, and overdue by a quarter of the minimum round trip)
    // instead of by counted acknowledgements, one probe of the last segment
    // once a round trip passes without an acknowledgement, and writers held
    // while unsent segments would wait more than a few milliseconds.
    // `sendCap`: the send window's cap (segments in flight and queued).
    void setAdaptive(bool on, std::uint32_t sendCap = kcpimpl::adaptiveSendCap);
    bool adaptive() const { return adaptive_; }
    // The microsecond clock of the steps that follow (the rate model's clock);
    // without one the engine counts milliseconds.
    void setClockUs(std::uint64_t us) {
        clockUs_ = us;
        fineClock_ = true;
    }

    // --- data ---------------------------------------------------------------------
    // Queues one message (one segment); false when it is longer than mss().
    bool send(ByteSpan message);
    // The same for a message given in several pieces, joined in the queue.
    bool send(std::span<const ByteSpan> pieces);
    // Adaptive: the bytes the last queued (unsent) segment can still take;
    // 0 when none is queued, and always under the fixed rules.
    std::size_t tailRoom() const;
    // Adds `bytes` (at most tailRoom()) to the end of the last queued segment.
    void appendToTail(ByteSpan bytes);
    // True when a message is ready for recv().
    bool canRecv() const { return !rcvQueue_.empty(); }
    std::uint32_t smoothedRtt() const { return srtt_; }  // ms; 0 before the first sample
    // Takes the next message (one segment's data), in order. Empty when none.
    Bytes recv();
    // Segments in flight plus queued: what a writer waits on.
    std::size_t waitSnd() const { return sndBuf_.size() + sndQueue_.size(); }
    std::uint32_t sndWnd() const { return sndWnd_; }
    // Whether a writer may queue more: in flight plus queued below sndwnd
    // (adaptive: below its cap, and few enough unsent segments).
    bool canWrite() const;
    // Adaptive: the bytes of one write that leave within a few milliseconds
    // at the pacing rate (so that one stream's write does not hold another's
    // long in the queue); 0: no preference.
    std::size_t preferredWriteBytes() const;
    // Nothing to send, acknowledge, probe or time: no flush is needed until
    // the next input or write.
    bool idle() const;
    // The fraction of this side's segments that the link lost lately (sent
    // again, or acknowledged only after later ones): 0 on a clean link.
    double lossEstimate() const { return lossEstimate_; }
    const RateController& rateController() const { return rate_; }

    // --- driving ------------------------------------------------------------------
    // One datagram's KCP bytes. recovered = rebuilt by FEC: processed alike, but never
    // updates the peer window nor samples the RTT. Stops at the first faulty segment
    // (wrong conv, short, unknown cmd) and keeps what came before. May flush at once.
    void input(ByteSpan data, bool recovered, std::uint32_t now);
    // While a batch is open, the flushes that input() would make at once are merged
    // and made by endBatch() (several datagrams processed in one I/O step).
    void beginBatch() { batching_ = true; }
    void endBatch(std::uint32_t now);
    // Periodic driver: flushes when the interval has passed or a retransmission is due.
    void update(std::uint32_t now);
    // When update() next has work: the next flush or the earliest retransmission.
    std::uint32_t check(std::uint32_t now) const;
    // The same in microseconds from now (the clock set last): under adaptive
    // sending a paced segment may be due within the millisecond.
    std::uint64_t checkUs(std::uint32_t now) const;
    // Acks, probes, new segments as the windows allow, retransmissions.
    void flush(std::uint32_t now);

    // --- inspection (tests, diagnostics) -----------------------------------------------
    struct Stats {
        std::uint32_t sndUna, sndNxt, rcvNxt;
        std::uint32_t rto, minRto, srtt, rttVar;
        std::uint32_t cwnd, ssthresh, rmtWnd, sndWnd, rcvWnd;
        int interval, nodelay, resend, nc;
        bool ackNoDelay;
        std::size_t inFlight, queued, rcvBuffered, rcvReady, pendingAcks;
        std::uint64_t retransmits;      // all retransmissions
        std::uint64_t timeouts;         // of them, on RTO
        std::uint64_t earlyRetransmits; // of them, early (one later ack, nothing new sent)
        std::uint64_t lossRetransmits;  // adaptive: of them, for a loss found by time
        std::uint64_t tailProbes;       // adaptive: of them, probes of the last segment
        std::uint64_t loneCopies;       // adaptive: lone flights sent twice at once (not retransmissions)
        double incomingLoss;            // adaptive: share of the peer's segments that arrived past a gap or rebuilt
        std::size_t inflightBytes;      // adaptive: bytes of the segments in flight
        std::uint64_t pacingRate;       // adaptive: bytes per second
        std::uint64_t cwndBytes;        // adaptive: the model's bound on bytes in flight
    };
    Stats stats() const;
    // All retransmissions so far (the statistics count them from here).
    std::uint64_t retransmits() const { return retransmits_; }
    std::uint64_t tailProbes() const { return tailProbes_; }
    std::uint64_t loneCopies() const { return loneCopies_; }

private:
    struct Segment {
        std::uint32_t sn = 0;
        std::uint32_t ts = 0;
        std::uint32_t resendAt = 0;
        std::uint32_t rto = 0;
        std::uint32_t fastack = 0;
        std::uint32_t xmit = 0;
        bool gapped = false;  // a later segment was acknowledged first
        bool beforeRtt = false;   // adaptive: first sent before any round trip was measured
        DeliveryState delivery;  // adaptive: the sender's state at the latest transmission
        Bytes data;
        std::uint32_t wireBytes() const { return static_cast<std::uint32_t>(data.size()) + kcp::headerSize; }
    };
    struct Ack {
        std::uint32_t sn, ts;
    };
    enum class Pending { none, acks, full };

    void updateRtt(std::int32_t rtt);
    void dropAcked(std::uint32_t una);
    void ackOne(std::uint32_t sn, std::uint32_t ts = 0, bool rttSample = false);
    bool countFastAcks(std::uint32_t sn, std::uint32_t ts);
    void acceptPush(std::uint32_t sn, std::uint32_t ts, ByteSpan data);
    void moveReady();
    std::uint16_t freeRcvWnd() const;
    std::uint8_t* writeHeader(std::uint8_t cmd, std::uint16_t wnd, std::uint32_t ts, std::uint32_t sn,
                              std::uint32_t len);
    std::uint8_t* reserve(std::size_t bytes);
    void emit();
    void flushAcks(std::uint16_t wnd);
    void writePush(Segment& seg, std::uint32_t now, std::uint16_t wnd);
    void flushNow(Pending what, std::uint32_t now);
    bool retransmitDue(std::uint32_t now) const;

    // Adaptive sending.
    std::uint64_t us(std::uint32_t now);
    void flushControl(std::uint32_t now, std::uint16_t wnd);
    void flushAdaptive(std::uint32_t now);
    void sendSegment(Segment& seg, std::uint32_t now, std::uint16_t wnd);
    // `ofLatest` false: an earlier transmission than the latest arrived.
    void delivered(const Segment& seg, std::uint64_t nowUs, bool byItsAck, bool ofLatest);
    void refillPacing(std::uint64_t nowUs);
    std::uint64_t reorderWindowUs() const;
    std::uint64_t probeTimeoutUs() const;
    std::uint32_t checkAdaptive(std::uint32_t now) const;
    std::uint64_t adaptiveWaitUs(std::uint32_t now) const;
    void sendLoneCopy(std::uint16_t wnd);

    std::uint32_t conv_;
    Output output_;
    int mtu_;
    std::uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
    bool hasRtt_ = false;
    std::uint32_t srtt_ = 0, rttVar_ = 0, rto_ = kcp::initialRto, minRto_ = kcp::minRtoNormal;
    std::uint32_t sndWnd_ = 32, rcvWnd_ = 32, rmtWnd_ = 32;
    std::uint32_t cwnd_ = 1, ssthresh_ = 2, incr_ = 0;
    int interval_ = 100, nodelay_ = 0, resend_ = 0, nc_ = 0;
    bool ackNoDelay_ = false;
    bool updated_ = false;
    std::uint32_t nextFlush_ = 0;
    bool askSend_ = false, askTell_ = false;
    std::uint32_t probeAt_ = 0, probeWait_ = 0;
    bool batching_ = false;
    Pending batchPending_ = Pending::none;
    std::uint64_t retransmits_ = 0, timeouts_ = 0, earlyRetransmits_ = 0;

    bool adaptive_ = false;
    std::uint32_t sendCap_ = kcpimpl::adaptiveSendCap;
    bool fineClock_ = false;
    std::uint64_t clockUs_ = 0;
    std::uint32_t lastMs_ = 0;     // without a microsecond clock: the milliseconds, widened
    std::uint64_t widenedMs_ = 0;
    RateController rate_;
    std::uint64_t inflightBytes_ = 0;
    double paceTokens_ = 0;        // bytes that may leave now
    std::uint64_t paceLastUs_ = 0;
    std::uint64_t rackSentUs_ = 0;  // latest transmission acknowledged, and its round trip
    std::uint64_t rackRttUs_ = 0;
    std::uint64_t srttUs_ = 0;
    std::uint64_t probeBaseUs_ = 0;  // the last new data sent or acknowledgement taken
    bool tailProbed_ = false;
    bool anyDelivered_ = false;  // the input under way acknowledged something
    double lossEstimate_ = 0;
    double incomingLoss_ = 0;  // adaptive: share of the peer's segments that arrived past a gap or rebuilt
    std::uint64_t lossRetransmits_ = 0, tailProbes_ = 0, loneCopies_ = 0;

    std::deque<Bytes> sndQueue_;
    std::deque<Segment> sndBuf_;   // ordered by sn
    std::deque<Segment> rcvBuf_;   // ordered by sn, all >= rcvNxt_
    std::deque<Bytes> rcvQueue_;   // in order, ready for the reader
    std::vector<Ack> acks_;
    Ack lastAck_{0, 0};            // last ack written by the current flush
    OutputArea outputArea_;
    Bytes own_;                          // the engine's own memory for a buffer of segments
    std::span<std::uint8_t> out_;        // where the current buffer is gathered (own_ or an area)
    std::size_t outLen_ = 0;             // bytes of it gathered so far
};

}  // namespace qel
