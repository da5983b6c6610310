// The sender's model of its path, built from the delivery rate of what it
// sends, and the sending it allows: how fast to pace and how much to keep in
// flight. It runs on the sender alone; nothing on the wire depends on it.
//
//   bottleneck bandwidth  the largest delivery rate of the last 10 rounds
//                         that took a sample (a round: the time for a
//                         segment sent now to be acknowledged), from samples
//                         that were not limited by the application; rounds
//                         without one do not age it;
//   minimum round trip    the smallest sample of the last 10 s;
//   pacing rate           a gain times the bandwidth: 2/ln 2 while it looks
//                         for the bandwidth (startup: until the estimate
//                         stops growing, or a round loses more than a
//                         fifth of its segments), its inverse while the
//                         queue that startup built drains (3 rounds at
//                         most), then a cycle of
//                         1.25 (probe for more), 0.75 (drain what the probe
//                         queued) and six rounds of 1;
//   data in flight        at most 2 x bandwidth x minimum round trip while
//                         probing, 1.25 x otherwise, so that a queue the
//                         model's errors build cannot stand (plus a few
//                         segments for acknowledgements that come in
//                         bursts); every 10 s without a new minimum, four
//                         segments for 200 ms and a round, so that the queue
//                         empties and the true minimum shows.
//
// A queue that stands through two cruising rounds in a row (their smallest
// round trip a sixty-fourth and 0.25 ms above the minimum) lowers the
// bandwidth estimate by 3 % a round until it is gone, and the cycle drains
// (0.75) where it would probe for more.
//
// Loss: random loss does not change the model. Loss that is congestion cuts
// it: a round that loses more than 2 % of its segments while its round trips
// show a queue, or more than 20 % in two rounds in a row whatever they show
// (rounds of 20 segments or more). Then the bandwidth used
// is capped at 0.85 of the round's delivery rate and data in flight at 0.7 of
// what the round had, and both caps are lifted again, step by step, by rounds
// without such loss. Losses of segments sent before a cut do not count
// towards the next.
//
// Times are microseconds of one monotonic clock, sizes bytes.
#pragma once

#include <array>
#include <cstdint>

namespace qel {

// What a segment remembers of the sender's state when it leaves.
struct DeliveryState {
    std::uint64_t sentUs = 0;
    std::uint64_t delivered = 0;     // bytes delivered by then
    std::uint64_t deliveredUs = 0;   // when that count last grew
    std::uint64_t firstSentUs = 0;   // send time of the segment whose delivery it was
    bool appLimited = false;
};

class RateController {
public:
    enum class Mode { startup, drain, probeBandwidth, probeRtt };

    RateController(std::uint32_t mss, std::uint64_t seed);
    void setMss(std::uint32_t mss) { mss_ = mss; }

    // A segment leaves; `inflight`: bytes in flight before it.
    DeliveryState onSend(std::uint64_t nowUs, std::uint64_t inflight);
    // The sender ran out of data with the model allowing more: the samples
    // until what is in flight now is delivered say little about the path.
    void markAppLimited(std::uint64_t inflight);
    // A segment of `bytes` that last left with `state` was acknowledged;
    // `ofThisTransmission` false: an earlier transmission of it arrived.
    void onDelivered(std::uint64_t nowUs, const DeliveryState& state, std::uint32_t bytes,
                     bool ofThisTransmission = true);
    // A round-trip sample of a segment acknowledged in its latest transmission.
    void onRtt(std::uint64_t nowUs, std::uint64_t rttUs);
    // A segment that left at `sentUs` was found lost (sent again).
    void onLost(std::uint32_t bytes, std::uint64_t sentUs);
    // After a batch of acknowledgements: the samples taken, the mode moved on.
    void update(std::uint64_t nowUs, std::uint64_t inflight);

    // Bytes per second to pace at.
    std::uint64_t pacingRate() const;
    // Bytes in flight allowed.
    std::uint64_t cwnd() const;

    Mode mode() const { return mode_; }
    std::uint64_t bandwidth() const;  // bytes per second: the estimate, after the loss cap
    std::uint64_t minRttUs() const { return minRttUs_; }
    bool hasBandwidth() const { return maxBandwidth() > 0; }
    std::uint64_t rounds() const { return rounds_; }
    std::uint64_t congestionCuts() const { return congestionCuts_; }

private:
    static constexpr int kBandwidthRounds = 10;

    std::uint64_t maxBandwidth() const;
    std::uint64_t bdp(double gain) const;
    std::uint64_t quantum() const { return 3ull * mss_; }
    std::uint64_t minCwnd() const { return 4ull * mss_; }
    void onRoundStart(std::uint64_t nowUs);
    void checkFullBandwidth();
    void enterProbeBandwidth(std::uint64_t nowUs);
    void advanceCycle(std::uint64_t nowUs, std::uint64_t inflight);
    void setCycleGains(std::uint64_t nowUs);
    void handleProbeRtt(std::uint64_t nowUs, std::uint64_t inflight);
    std::uint32_t nextRandom();

    std::uint32_t mss_;
    std::uint64_t random_;

    // Delivery-rate sampling.
    std::uint64_t delivered_ = 0;
    std::uint64_t deliveredUs_ = 0;
    std::uint64_t firstSentUs_ = 0;
    std::uint64_t appLimitedUntil_ = 0;  // delivered mark; 0: not limited
    struct Sample {
        bool valid = false;
        std::uint64_t priorDelivered = 0;
        std::uint64_t priorUs = 0;
        std::uint64_t sendElapsedUs = 0;
        bool appLimited = false;
    } sample_;

    // Rounds.
    std::uint64_t nextRoundDelivered_ = 0;
    std::uint64_t rounds_ = 0;
    bool roundStart_ = false;
    // Largest rate of each of the last rounds that took a sample of the path
    // (not limited by the sender's data), bytes/s.
    std::array<std::uint64_t, kBandwidthRounds> roundMax_{};
    std::uint64_t measuredRounds_ = 0;
    bool roundMeasured_ = false;

    // Minimum round trip.
    std::uint64_t minRttUs_ = 0;  // 0: no sample yet
    std::uint64_t minRttStampUs_ = 0;
    bool minRttExpired_ = false;
    std::uint64_t roundMinRttUs_ = 0;  // smallest sample of the round under way

    // Mode.
    Mode mode_ = Mode::startup;
    double pacingGain_;
    double cwndGain_;
    std::uint64_t fullBandwidth_ = 0;
    int fullBandwidthRounds_ = 0;
    bool filledPipe_ = false;
    int cycleIndex_ = 0;
    std::uint64_t cycleStartUs_ = 0;
    std::uint64_t probeRttDoneUs_ = 0;
    std::uint64_t probeRttRound_ = 0;
    std::uint64_t drainRound_ = 0;

    // Loss.
    std::uint64_t roundLost_ = 0;       // bytes
    std::uint64_t roundDelivered_ = 0;  // bytes
    std::uint64_t roundMaxInflight_ = 0;
    std::uint64_t roundMaxRate_ = 0;  // the round's largest delivery-rate sample
    std::uint64_t bandwidthCap_ = UINT64_MAX;
    std::uint64_t inflightCap_ = UINT64_MAX;
    std::uint64_t congestionCuts_ = 0;
    std::uint64_t lastCutUs_ = 0;  // when the last cut was made
    int heavyLossRounds_ = 0;  // rounds in a row that lost more than the heavy threshold
    int queueRounds_ = 0;      // cruising rounds in a row whose round trips show a queue
};

}  // namespace qel
