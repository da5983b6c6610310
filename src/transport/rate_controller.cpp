#include "transport/rate_controller.h"

#include <algorithm>
#include <cmath>

namespace qel {

namespace {

constexpr double kStartupGain = 2.885;  // 2 / ln 2: the rate doubles every round
constexpr double kDrainGain = 1.0 / kStartupGain;
constexpr double kCwndGain = 2.0;        // while probing for bandwidth
constexpr double kCruiseCwndGain = 1.25;  // otherwise: little more than the path holds
constexpr std::array<double, 8> kCycleGains = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr std::uint64_t kMinRttSpanUs = 10'000'000;
constexpr std::uint64_t kProbeRttHoldUs = 200'000;
constexpr int kInitialCwndSegments = 32;
constexpr std::uint64_t kMaxDrainRounds = 3;
// Loss that counts as congestion in a round.
constexpr double kQueueLossThreshold = 0.02;
constexpr double kLossThreshold = 0.20;  // in two rounds in a row
constexpr std::uint64_t kMinRoundSegments = 20;
constexpr double kStandingQueueDecay = 0.97;
constexpr double kBandwidthCutFactor = 0.85;
constexpr double kInflightCutFactor = 0.7;

}  // namespace

RateController::RateController(std::uint32_t mss, std::uint64_t seed)
    : mss_(mss), random_(seed * 0x9E3779B97F4A7C15ull + 1), pacingGain_(kStartupGain), cwndGain_(kStartupGain) {}

std::uint32_t RateController::nextRandom() {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    return static_cast<std::uint32_t>(random_ >> 32);
}

// ---------------------------------------------------------------------------------
// Delivery-rate samples

DeliveryState RateController::onSend(std::uint64_t nowUs, std::uint64_t inflight) {
    if (inflight == 0) {
        // Nothing in flight: the interval of the next sample starts now.
        firstSentUs_ = nowUs;
        deliveredUs_ = nowUs;
    }
    DeliveryState st;
    st.sentUs = nowUs;
    st.delivered = delivered_;
    st.deliveredUs = deliveredUs_;
    st.firstSentUs = firstSentUs_;
    st.appLimited = appLimitedUntil_ != 0;
    return st;
}

void RateController::markAppLimited(std::uint64_t inflight) {
    appLimitedUntil_ = std::max<std::uint64_t>(delivered_ + inflight, 1);
}

void RateController::onDelivered(std::uint64_t nowUs, const DeliveryState& st, std::uint32_t bytes,
                                 bool ofThisTransmission) {
    delivered_ += bytes;
    deliveredUs_ = nowUs;
    roundDelivered_ += bytes;
    if (appLimitedUntil_ != 0 && delivered_ > appLimitedUntil_) appLimitedUntil_ = 0;
    // Delivered by an earlier transmission than the one `st` describes (the
    // later was sent in vain): it neither ends a round nor measures a rate.
    if (!ofThisTransmission) return;
    // The sample is taken from the most recently sent segment acknowledged.
    if (!sample_.valid || st.delivered >= sample_.priorDelivered) {
        sample_.valid = true;
        sample_.priorDelivered = st.delivered;
        sample_.priorUs = st.deliveredUs;
        sample_.sendElapsedUs = st.sentUs - st.firstSentUs;
        sample_.appLimited = st.appLimited;
        firstSentUs_ = st.sentUs;
    }
    if (st.delivered >= nextRoundDelivered_) {
        nextRoundDelivered_ = delivered_;
        roundStart_ = true;
    }
}

void RateController::onRtt(std::uint64_t nowUs, std::uint64_t rttUs) {
    rttUs = std::max<std::uint64_t>(rttUs, 1);
    minRttExpired_ = minRttUs_ != 0 && nowUs > minRttStampUs_ + kMinRttSpanUs;
    if (minRttUs_ == 0 || rttUs <= minRttUs_ || minRttExpired_) {
        minRttUs_ = rttUs;
        minRttStampUs_ = nowUs;
    }
    if (roundMinRttUs_ == 0 || rttUs < roundMinRttUs_) roundMinRttUs_ = rttUs;
}

void RateController::onLost(std::uint32_t bytes, std::uint64_t sentUs) {
    // A loss of what left before the last cut tells of the rate that was cut,
    // not of this one: counted, a startup's overshoot would go on cutting
    // round after round while its repairs are found.
    if (sentUs < lastCutUs_) return;
    roundLost_ += bytes;
}

// ---------------------------------------------------------------------------------
// The model

std::uint64_t RateController::maxBandwidth() const {
    return *std::max_element(roundMax_.begin(), roundMax_.end());
}

std::uint64_t RateController::bandwidth() const { return std::min(maxBandwidth(), bandwidthCap_); }

std::uint64_t RateController::bdp(double gain) const {
    if (minRttUs_ == 0 || !hasBandwidth()) return static_cast<std::uint64_t>(kInitialCwndSegments) * mss_;
    const double bytes = static_cast<double>(bandwidth()) * static_cast<double>(minRttUs_) / 1e6;
    return static_cast<std::uint64_t>(gain * bytes);
}

std::uint64_t RateController::cwnd() const {
    if (mode_ == Mode::probeRtt) return minCwnd();
    std::uint64_t w = hasBandwidth() ? bdp(cwndGain_) + quantum()
                                     : static_cast<std::uint64_t>(kInitialCwndSegments) * mss_;
    w = std::min(w, inflightCap_);
    return std::max(w, minCwnd());
}

std::uint64_t RateController::pacingRate() const {
    if (!hasBandwidth()) {
        // Before the first sample: the initial window per round trip (1 ms
        // when none is known yet), at the startup gain.
        const double rtt = minRttUs_ != 0 ? static_cast<double>(minRttUs_) : 1000.0;
        return static_cast<std::uint64_t>(kStartupGain * kInitialCwndSegments * mss_ * 1e6 / rtt);
    }
    return static_cast<std::uint64_t>(pacingGain_ * static_cast<double>(bandwidth()));
}

void RateController::update(std::uint64_t nowUs, std::uint64_t inflight) {
    roundMaxInflight_ = std::max(roundMaxInflight_, inflight);
    if (sample_.valid) {
        const std::uint64_t ackElapsed = deliveredUs_ - sample_.priorUs;
        const std::uint64_t interval = std::max(sample_.sendElapsedUs, ackElapsed);
        // An interval shorter than the minimum round trip measures a burst of
        // acknowledgements, not the path.
        if (interval > 0 && (minRttUs_ == 0 || interval >= minRttUs_)) {
            const std::uint64_t rate = (delivered_ - sample_.priorDelivered) * 1'000'000ull / interval;
            roundMaxRate_ = std::max(roundMaxRate_, rate);
            if (!sample_.appLimited || rate >= maxBandwidth()) {
                auto& slot = roundMax_[measuredRounds_ % kBandwidthRounds];
                slot = std::max(slot, rate);
                roundMeasured_ = true;
            }
        }
        sample_.valid = false;
    }
    if (roundStart_) {
        roundStart_ = false;
        onRoundStart(nowUs);
    }
    switch (mode_) {
    case Mode::startup:
        if (filledPipe_) {
            mode_ = Mode::drain;
            pacingGain_ = kDrainGain;
            cwndGain_ = kStartupGain;
            drainRound_ = rounds_;
        }
        break;
    case Mode::drain:
        // Until the queue that startup built is gone, but a few rounds at
        // most: when startup overshot into heavy loss, the repairs keep data
        // in flight while the loss caps pull the estimate down, and waiting
        // for the two to meet would drain the estimate to nothing.
        if (inflight <= bdp(1.0) || rounds_ >= drainRound_ + kMaxDrainRounds) enterProbeBandwidth(nowUs);
        break;
    case Mode::probeBandwidth:
        advanceCycle(nowUs, inflight);
        break;
    case Mode::probeRtt:
        break;
    }
    handleProbeRtt(nowUs, inflight);
}

void RateController::onRoundStart(std::uint64_t nowUs) {
    ++rounds_;
    // Congestion: loss above the threshold while the round trips show a queue,
    // or heavy loss whatever they show.
    const std::uint64_t total = roundLost_ + roundDelivered_;
    const double loss = total > 0 ? static_cast<double>(roundLost_) / static_cast<double>(total) : 0.0;
    const bool queueing =
        minRttUs_ != 0 && roundMinRttUs_ != 0 && roundMinRttUs_ > minRttUs_ + minRttUs_ / 4 + 2000;
    // Rounds of a few segments say nothing of the loss rate.
    const bool measurable = total >= kMinRoundSegments * mss_ && roundLost_ >= 3ull * mss_;
    heavyLossRounds_ = measurable && loss > kLossThreshold ? heavyLossRounds_ + 1 : 0;
    const bool congested = measurable && ((loss > kQueueLossThreshold && queueing) || heavyLossRounds_ >= 2);
    if (congested) {
        ++congestionCuts_;
        lastCutUs_ = nowUs;
        // What the round delivered at best, but never below half the estimate
        // in one step.
        const std::uint64_t rateCap = std::max(
            static_cast<std::uint64_t>(kBandwidthCutFactor * static_cast<double>(roundMaxRate_)), bandwidth() / 2);
        if (rateCap > 0) bandwidthCap_ = std::min(bandwidthCap_, rateCap);
        const std::uint64_t flightCap =
            static_cast<std::uint64_t>(kInflightCutFactor * static_cast<double>(roundMaxInflight_));
        inflightCap_ = std::max(std::min(inflightCap_, flightCap), minCwnd());
        if (mode_ == Mode::startup) filledPipe_ = true;
    } else {
        // Startup doubles its rate each round: one round that loses a fifth
        // of what it sent has overshot the path, whatever its samples say
        // (limited by the sender's data, they never show the plateau). A
        // second such round would cost another round trip of repairs.
        if (mode_ == Mode::startup && heavyLossRounds_ > 0) filledPipe_ = true;
        // A round without congestion lifts the caps a step.
        if (bandwidthCap_ != UINT64_MAX) {
            bandwidthCap_ += std::max<std::uint64_t>(bandwidthCap_ / 16, mss_);
            if (bandwidthCap_ >= maxBandwidth()) bandwidthCap_ = UINT64_MAX;
        }
        if (inflightCap_ != UINT64_MAX) {
            inflightCap_ += std::max<std::uint64_t>(inflightCap_ / 8, mss_);
            if (inflightCap_ >= bdp(kCwndGain) + quantum()) inflightCap_ = UINT64_MAX;
        }
    }
    // A queue that stands while cruising means the estimate runs above the
    // path (acknowledgements that came in bursts made samples too fast) or
    // above this flow's share of it (another flow queues there too): let it
    // down a little each round until the queue is gone. Even a short one
    // counts: a TCP flow through the same queue gets a share of it in
    // proportion to what it has waiting there, and its sender holds little.
    queueRounds_ = mode_ == Mode::probeBandwidth && pacingGain_ == 1.0 && roundMinRttUs_ != 0 &&
                           roundMinRttUs_ > minRttUs_ + minRttUs_ / 64 + 250
                       ? queueRounds_ + 1
                       : 0;
    if (queueRounds_ >= 2)
        for (auto& rate : roundMax_) rate = static_cast<std::uint64_t>(static_cast<double>(rate) * kStandingQueueDecay);
    roundLost_ = roundDelivered_ = roundMaxInflight_ = roundMaxRate_ = 0;
    roundMinRttUs_ = 0;
    checkFullBandwidth();
    // The estimate spans the last rounds that measured the path: rounds of
    // small exchanges, which say nothing new, do not age it.
    if (roundMeasured_) {
        roundMeasured_ = false;
        ++measuredRounds_;
        roundMax_[measuredRounds_ % kBandwidthRounds] = 0;
    }
}

void RateController::checkFullBandwidth() {
    if (filledPipe_ || sample_.appLimited) return;
    const std::uint64_t bw = maxBandwidth();
    if (bw == 0) return;
    if (bw >= fullBandwidth_ + fullBandwidth_ / 4) {
        fullBandwidth_ = bw;
        fullBandwidthRounds_ = 0;
        return;
    }
    if (++fullBandwidthRounds_ >= 3) filledPipe_ = true;
}

void RateController::enterProbeBandwidth(std::uint64_t nowUs) {
    mode_ = Mode::probeBandwidth;
    // Any phase but the draining one, so that flows do not probe in step.
    cycleIndex_ = static_cast<int>(kCycleGains.size() - 1 - nextRandom() % (kCycleGains.size() - 1));
    if (cycleIndex_ == 1) cycleIndex_ = 0;
    setCycleGains(nowUs);
}

void RateController::setCycleGains(std::uint64_t nowUs) {
    cycleStartUs_ = nowUs;
    pacingGain_ = kCycleGains[static_cast<std::size_t>(cycleIndex_)];
    cwndGain_ = pacingGain_ > 1.0 ? kCwndGain : kCruiseCwndGain;
}

void RateController::advanceCycle(std::uint64_t nowUs, std::uint64_t inflight) {
    const bool phaseDone = minRttUs_ == 0 || nowUs - cycleStartUs_ > minRttUs_;
    bool next = phaseDone;
    if (pacingGain_ > 1.0) {
        // Probing: until the probe's extra data is in flight (or loss says stop).
        next = phaseDone && (inflight >= bdp(pacingGain_) || roundLost_ > 0);
    } else if (pacingGain_ < 1.0) {
        next = phaseDone || inflight <= bdp(1.0);
    }
    if (!next) return;
    cycleIndex_ = (cycleIndex_ + 1) % static_cast<int>(kCycleGains.size());
    // No probe for more while a queue has stood for two rounds: there is none
    // to find, and the probe would take it from the flows queued with this
    // one. The cycle drains instead.
    if (cycleIndex_ == 0 && queueRounds_ >= 2) cycleIndex_ = 1;
    setCycleGains(nowUs);
}

void RateController::handleProbeRtt(std::uint64_t nowUs, std::uint64_t inflight) {
    if (mode_ != Mode::probeRtt) {
        if (!minRttExpired_ || minRttUs_ == 0) return;
        mode_ = Mode::probeRtt;
        pacingGain_ = 1.0;
        probeRttDoneUs_ = 0;
        minRttExpired_ = false;
        return;
    }
    if (probeRttDoneUs_ == 0) {
        if (inflight <= minCwnd()) {
            probeRttDoneUs_ = nowUs + kProbeRttHoldUs;
            probeRttRound_ = rounds_;
            nextRoundDelivered_ = delivered_;  // a round from now
        }
        return;
    }
    if (rounds_ > probeRttRound_ && nowUs >= probeRttDoneUs_) {
        minRttStampUs_ = nowUs;
        if (filledPipe_) {
            enterProbeBandwidth(nowUs);
        } else {
            mode_ = Mode::startup;
            pacingGain_ = cwndGain_ = kStartupGain;
        }
    }
}

}  // namespace qel
