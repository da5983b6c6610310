#include "transport/kcp_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>


namespace qel {

namespace {

// Default KCP MTU of a new session: 1400-byte datagrams without FEC.
constexpr int kDefaultKcpMtu = 1400 - 28;

template <class Seq>
auto findSn(Seq& seq, std::uint32_t sn) {
    return std::lower_bound(seq.begin(), seq.end(), sn,
                            [](const auto& seg, std::uint32_t v) { return timeDiff(seg.sn, v) < 0; });
}

}  // namespace

KcpEngine::KcpEngine(std::uint32_t conv, Output output)
    : conv_(conv), output_(std::move(output)), mtu_(kDefaultKcpMtu), rate_(static_cast<std::uint32_t>(mtu_), conv) {
    own_.resize(static_cast<std::size_t>(mtu_));
    incr_ = static_cast<std::uint32_t>(mss());
}

bool KcpEngine::setMtu(int kcpMtu) {
    if (kcpMtu <= kcp::headerSize) return false;
    mtu_ = kcpMtu;
    rate_.setMss(static_cast<std::uint32_t>(mtu_));
    if (own_.size() < static_cast<std::size_t>(mtu_)) own_.resize(static_cast<std::size_t>(mtu_));
    return true;
}

void KcpEngine::setNoDelay(int nodelay, int interval, int resend, int nc) {
    if (nodelay >= 0) {
        nodelay_ = nodelay;
        minRto_ = nodelay != 0 ? kcp::minRtoNoDelay : kcp::minRtoNormal;
    }
    if (interval >= 0) interval_ = std::clamp(interval, kcp::minInterval, kcp::maxInterval);
    if (resend >= 0) resend_ = resend;
    if (nc >= 0) nc_ = nc;
}

void KcpEngine::setWindows(int sndwnd, int rcvwnd) {
    if (sndwnd > 0) sndWnd_ = static_cast<std::uint32_t>(sndwnd);
    if (rcvwnd > 0) rcvWnd_ = static_cast<std::uint32_t>(rcvwnd);
}

void KcpEngine::setAdaptive(bool on, std::uint32_t sendCap) {
    adaptive_ = on;
    sendCap_ = std::max<std::uint32_t>(sendCap, 1);
}

bool KcpEngine::canWrite() const {
    if (!adaptive_) return waitSnd() < sndWnd_;
    if (waitSnd() >= sendCap_) return false;
    const double segment = static_cast<double>(mtu_);
    const auto atPace = static_cast<std::size_t>(static_cast<double>(rate_.pacingRate()) *
                                                 static_cast<double>(kcpimpl::queueAtPaceUs) / 1e6 / segment);
    return sndQueue_.size() < std::max(kcpimpl::minQueuedSegments, atPace);
}

std::size_t KcpEngine::preferredWriteBytes() const {
    if (!adaptive_) return 0;
    const auto atPace = static_cast<std::size_t>(static_cast<double>(rate_.pacingRate()) *
                                                 static_cast<double>(kcpimpl::writeAtPaceUs) / 1e6);
    return std::max(kcpimpl::minPreferredWrite, atPace);
}

bool KcpEngine::idle() const {
    return acks_.empty() && sndQueue_.empty() && sndBuf_.empty() && !askTell_ && !askSend_;
}

bool KcpEngine::send(ByteSpan message) { return send(std::span<const ByteSpan>(&message, 1)); }

bool KcpEngine::send(std::span<const ByteSpan> pieces) {
    std::size_t total = 0;
    for (ByteSpan piece : pieces) total += piece.size();
    if (total > static_cast<std::size_t>(mss())) return false;
    Bytes& message = sndQueue_.emplace_back();
    // Adaptive: a later write may fill the rest of it while it waits.
    message.reserve(adaptive_ ? static_cast<std::size_t>(mss()) : total);
    for (ByteSpan piece : pieces) message.insert(message.end(), piece.begin(), piece.end());
    return true;
}

std::size_t KcpEngine::tailRoom() const {
    if (!adaptive_ || sndQueue_.empty()) return 0;
    const std::size_t size = sndQueue_.back().size();
    const auto mss = static_cast<std::size_t>(this->mss());
    return size < mss ? mss - size : 0;
}

void KcpEngine::appendToTail(ByteSpan bytes) {
    if (bytes.empty() || bytes.size() > tailRoom()) return;
    Bytes& tail = sndQueue_.back();
    tail.insert(tail.end(), bytes.begin(), bytes.end());
}

Bytes KcpEngine::recv() {
    if (rcvQueue_.empty()) return {};
    bool wasFull = rcvQueue_.size() >= rcvWnd_;
    Bytes message = std::move(rcvQueue_.front());
    rcvQueue_.pop_front();
    moveReady();
    // The peer saw a closed window; tell it at the next flush that it opened.
    if (wasFull && rcvQueue_.size() < rcvWnd_) askTell_ = true;
    return message;
}

std::uint16_t KcpEngine::freeRcvWnd() const {
    if (rcvQueue_.size() >= rcvWnd_) return 0;
    return static_cast<std::uint16_t>(std::min<std::size_t>(rcvWnd_ - rcvQueue_.size(), 0xFFFF));
}

// ---------------------------------------------------------------------------------
// Input

void KcpEngine::updateRtt(std::int32_t sample) {
    const std::int64_t rtt = sample;
    if (!hasRtt_) {
        hasRtt_ = true;
        srtt_ = static_cast<std::uint32_t>(rtt);
        rttVar_ = static_cast<std::uint32_t>(rtt / 2);
    } else {
        std::int64_t delta = rtt - static_cast<std::int64_t>(srtt_);
        if (delta < 0) delta = -delta;
        rttVar_ = static_cast<std::uint32_t>((3 * static_cast<std::int64_t>(rttVar_) + delta) / 4);
        srtt_ = static_cast<std::uint32_t>((7 * static_cast<std::int64_t>(srtt_) + rtt) / 8);
        if (srtt_ < 1) srtt_ = 1;
    }
    std::uint64_t var = std::max<std::uint64_t>(static_cast<std::uint64_t>(interval_), 4ull * rttVar_);
    std::uint64_t rto = srtt_ + var;
    rto_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rto, minRto_, kcp::maxRto));
}

void KcpEngine::dropAcked(std::uint32_t una) {
    if (timeDiff(una, sndNxt_) > 0) una = sndNxt_;  // never beyond what was sent
    while (!sndBuf_.empty() && timeDiff(sndBuf_.front().sn, una) < 0) {
        if (adaptive_) {
            // Which transmission arrived is unknown; one sent again less than
            // the shortest round trip ago cannot have.
            const Segment& seg = sndBuf_.front();
            const bool latest = seg.xmit <= 1 || clockUs_ >= seg.delivery.sentUs + rate_.minRttUs();
            delivered(seg, clockUs_, false, latest);
        }
        sndBuf_.pop_front();
    }
    sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn;
}

void KcpEngine::ackOne(std::uint32_t sn, std::uint32_t ts, bool rttSample) {
    if (timeDiff(sn, sndUna_) < 0 || timeDiff(sn, sndNxt_) >= 0) return;
    auto it = findSn(sndBuf_, sn);
    if (it == sndBuf_.end() || it->sn != sn) return;
    if (adaptive_) {
        // A round trip in microseconds, when the ack is of the latest transmission.
        if (rttSample && it->ts == ts && clockUs_ >= it->delivery.sentUs) {
            const std::uint64_t rtt = clockUs_ - it->delivery.sentUs;
            rate_.onRtt(clockUs_, rtt);
            srttUs_ = srttUs_ == 0 ? rtt : (7 * srttUs_ + rtt) / 8;
        }
        delivered(*it, clockUs_, true, it->ts == ts);
    }
    sndBuf_.erase(it);
    sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn;
}

// A segment is acknowledged: the rate model's sample, the time-based loss
// detection's latest delivered transmission, the loss estimate.
void KcpEngine::delivered(const Segment& seg, std::uint64_t nowUs, bool byItsAck, bool ofLatest) {
    const std::uint32_t bytes = seg.wireBytes();
    inflightBytes_ -= std::min<std::uint64_t>(inflightBytes_, bytes);
    rate_.onDelivered(nowUs, seg.delivery, bytes, ofLatest);
    // The latest transmission known delivered, for finding losses by time;
    // not a retransmission acknowledged sooner than a round trip after it
    // left (the acknowledgement was of an earlier transmission).
    const std::uint64_t rtt = nowUs - std::min(nowUs, seg.delivery.sentUs);
    if (seg.delivery.sentUs >= rackSentUs_ && (seg.xmit <= 1 || rtt >= rate_.minRttUs())) {
        rackSentUs_ = seg.delivery.sentUs;
        rackRttUs_ = rtt;
    }
    // Lost on the way: sent again (unless its first transmission is what
    // arrived: its acknowledgement came late or was lost), or acknowledged
    // itself only after later segments (FEC rebuilt it). One taken by a later
    // una lost its ack instead. Not counted either: one that first left
    // before any round trip was measured (a session's first segments wait on
    // the peer's handshake, so their timeouts tell nothing of the path;
    // counted, they kept an idle session's lone segments copied for minutes).
    const double lost = ofLatest && !seg.beforeRtt && (seg.xmit > 1 || (seg.gapped && byItsAck)) ? 1.0 : 0.0;
    lossEstimate_ += (lost - lossEstimate_) / 64.0;
    probeBaseUs_ = nowUs;
    tailProbed_ = false;
    anyDelivered_ = true;
}

bool KcpEngine::countFastAcks(std::uint32_t sn, std::uint32_t ts) {
    if (timeDiff(sn, sndNxt_) >= 0) return false;
    bool counted = false;
    for (auto& seg : sndBuf_) {
        if (timeDiff(seg.sn, sn) >= 0) break;
        // Only an ack of a segment sent after this one's last transmission counts.
        if (timeDiff(ts, seg.ts) >= 0) {
            ++seg.fastack;
            seg.gapped = true;
            counted = true;
        }
    }
    return counted;
}

void KcpEngine::acceptPush(std::uint32_t sn, std::uint32_t ts, ByteSpan data) {
    if (timeDiff(sn, rcvNxt_ + rcvWnd_) >= 0) return;  // beyond the window: dropped, not acked
    acks_.push_back({sn, ts});
    if (timeDiff(sn, rcvNxt_) < 0) return;  // already delivered: only the ack again
    auto it = findSn(rcvBuf_, sn);
    if (it != rcvBuf_.end() && it->sn == sn) return;  // duplicate
    Segment seg;
    seg.sn = sn;
    seg.data.assign(data.begin(), data.end());
    rcvBuf_.insert(it, std::move(seg));
    moveReady();
}

void KcpEngine::moveReady() {
    while (!rcvBuf_.empty() && rcvBuf_.front().sn == rcvNxt_ && rcvQueue_.size() < rcvWnd_) {
        rcvQueue_.push_back(std::move(rcvBuf_.front().data));
        rcvBuf_.pop_front();
        ++rcvNxt_;
    }
}

void KcpEngine::input(ByteSpan data, bool recovered, std::uint32_t now) {
    us(now);
    anyDelivered_ = false;
    const std::uint32_t prevUna = sndUna_;
    const std::uint32_t prevRmtWnd = rmtWnd_;
    bool gotAck = false;
    std::uint32_t maxAckSn = 0, maxAckTs = 0;

    std::size_t off = 0;
    while (data.size() - off >= static_cast<std::size_t>(kcp::headerSize)) {
        const std::uint8_t* p = data.data() + off;
        if (loadLe32(p) != conv_) break;
        const std::uint8_t cmd = p[4];
        const std::uint16_t wnd = loadLe16(p + 6);
        const std::uint32_t ts = loadLe32(p + 8);
        const std::uint32_t sn = loadLe32(p + 12);
        const std::uint32_t una = loadLe32(p + 16);
        const std::uint32_t len = loadLe32(p + 20);
        if (len > data.size() - off - kcp::headerSize) break;
        if (cmd < kcp::cmdPush || cmd > kcp::cmdWindowTell) break;

        if (!recovered) rmtWnd_ = wnd;
        // Adaptive: the ack's own segment first, for its round trip, before
        // the una it carries (which covers it) takes it without one.
        if (adaptive_ && cmd == kcp::cmdAck) ackOne(sn, ts, !recovered);
        dropAcked(una);
        switch (cmd) {
        case kcp::cmdAck:
            if (!recovered && timeDiff(now, ts) >= 0) updateRtt(timeDiff(now, ts));
            ackOne(sn, ts, !recovered);
            if (!gotAck || timeDiff(sn, maxAckSn) > 0) {
                gotAck = true;
                maxAckSn = sn;
                maxAckTs = ts;
            }
            break;
        case kcp::cmdPush:
            // The peer's segments lost on their way here: one that arrives
            // past a gap, or rebuilt by FEC (duplicates not counted). Not
            // among a session's first segments, which wait on the handshake
            // (counted, those gaps kept idle sessions copying for minutes).
            if (adaptive_ && timeDiff(sn, rcvNxt_) >= 0 && rcvNxt_ >= kcpimpl::incomingLossFromSn) {
                const double gap = recovered || timeDiff(sn, rcvNxt_) > 0 ? 1.0 : 0.0;
                incomingLoss_ += (gap - incomingLoss_) / 64.0;
            }
            acceptPush(sn, ts, ByteSpan(p + kcp::headerSize, len));
            break;
        case kcp::cmdWindowProbe:
            askTell_ = true;
            break;
        default:  // window tell: the window field above is all it carries
            break;
        }
        off += kcp::headerSize + len;
    }

    bool fastDue = false;
    if (adaptive_) {
        if (gotAck) countFastAcks(maxAckSn, maxAckTs);  // marks the segments acknowledged out of order
        if (anyDelivered_) rate_.update(clockUs_, inflightBytes_);
        const bool windowOpened = prevRmtWnd == 0 && rmtWnd_ > 0;
        Pending what = Pending::none;
        if (anyDelivered_ || windowOpened)
            what = Pending::full;  // room in flight, and perhaps a loss to repair
        else if (!acks_.empty() &&
                 (ackNoDelay_ || acks_.size() >= static_cast<std::size_t>(mtu_ / kcp::headerSize)))
            what = Pending::acks;
        flushNow(what, now);
        return;
    }
    if (gotAck && countFastAcks(maxAckSn, maxAckTs)) {
        if (resend_ == 0) {
            fastDue = true;  // early retransmission gets its chance at once
        } else {
            for (const auto& seg : sndBuf_)
                if (seg.fastack >= static_cast<std::uint32_t>(resend_)) {
                    fastDue = true;
                    break;
                }
        }
    }

    const bool unaMoved = timeDiff(sndUna_, prevUna) > 0;
    if (unaMoved && nc_ == 0 && cwnd_ < rmtWnd_) {
        const std::uint32_t mss = static_cast<std::uint32_t>(this->mss());
        if (cwnd_ < ssthresh_) {
            ++cwnd_;
            incr_ += mss;
        } else {
            if (incr_ < mss) incr_ = mss;
            incr_ += mss * mss / incr_ + mss / 16;
            if ((cwnd_ + 1) * mss <= incr_) ++cwnd_;
        }
        if (cwnd_ > rmtWnd_) {
            cwnd_ = rmtWnd_;
            incr_ = rmtWnd_ * mss;
        }
    }

    const bool windowOpened = prevRmtWnd == 0 && rmtWnd_ > 0;
    Pending what = Pending::none;
    if (unaMoved || windowOpened || fastDue)
        what = Pending::full;
    else if (!acks_.empty() &&
             (ackNoDelay_ || acks_.size() >= static_cast<std::size_t>(mtu_ / kcp::headerSize)))
        what = Pending::acks;
    flushNow(what, now);
}

void KcpEngine::flushNow(Pending what, std::uint32_t now) {
    if (batching_) {
        batchPending_ = std::max(batchPending_, what);
        return;
    }
    if (what == Pending::full) {
        flush(now);
    } else if (what == Pending::acks) {
        outLen_ = 0;
        flushAcks(freeRcvWnd());
        emit();
    }
}

void KcpEngine::endBatch(std::uint32_t now) {
    batching_ = false;
    Pending what = std::exchange(batchPending_, Pending::none);
    flushNow(what, now);
}

// ---------------------------------------------------------------------------------
// Output

// Room for `bytes` more in the current buffer: what is gathered goes out first
// when they would take it beyond the MTU; a new buffer starts in the owner's
// area when they fit there, else in the engine's own memory.
std::uint8_t* KcpEngine::reserve(std::size_t bytes) {
    const auto mtu = static_cast<std::size_t>(mtu_);
    if (outLen_ > 0 && outLen_ + bytes > mtu) emit();
    if (outLen_ == 0) {
        out_ = {};
        if (outputArea_) {
            auto area = outputArea_();
            if (area.size() >= std::max(mtu, bytes)) out_ = area;
        }
        if (out_.empty()) {
            if (own_.size() < bytes) own_.resize(bytes);
            out_ = own_;
        }
    }
    std::uint8_t* at = out_.data() + outLen_;
    outLen_ += bytes;
    return at;
}

void KcpEngine::emit() {
    if (outLen_ == 0) return;
    const ByteSpan segments(out_.data(), outLen_);
    outLen_ = 0;
    output_(segments);
}

// Writes a segment header with room for `len` bytes of data after it; returns
// where they go.
std::uint8_t* KcpEngine::writeHeader(std::uint8_t cmd, std::uint16_t wnd, std::uint32_t ts, std::uint32_t sn,
                                     std::uint32_t len) {
    std::uint8_t* p = reserve(kcp::headerSize + len);
    storeLe32(p, conv_);
    p[4] = cmd;
    p[5] = 0;  // frg: message mode, every message is one segment
    storeLe16(p + 6, wnd);
    storeLe32(p + 8, ts);
    storeLe32(p + 12, sn);
    storeLe32(p + 16, rcvNxt_);
    storeLe32(p + 20, len);
    return p + kcp::headerSize;
}

void KcpEngine::flushAcks(std::uint16_t wnd) {
    for (const auto& a : acks_) {
        writeHeader(kcp::cmdAck, wnd, a.ts, a.sn, 0);
        lastAck_ = a;
    }
    acks_.clear();
}

void KcpEngine::flushControl(std::uint32_t now, std::uint16_t wnd) {
    // Probe a closed peer window, backing off while it stays closed.
    if (rmtWnd_ == 0) {
        if (probeWait_ == 0) {
            probeWait_ = kcpimpl::probeWaitInitial;
            probeAt_ = now + probeWait_;
        } else if (timeDiff(now, probeAt_) >= 0) {
            probeWait_ = std::min(probeWait_ + probeWait_ / 2, kcpimpl::probeWaitLimit);
            probeAt_ = now + probeWait_;
            askSend_ = true;
        }
    } else {
        probeWait_ = 0;
        probeAt_ = 0;
    }
    if (askSend_) writeHeader(kcp::cmdWindowProbe, wnd, lastAck_.ts, lastAck_.sn, 0);
    if (askTell_) writeHeader(kcp::cmdWindowTell, wnd, lastAck_.ts, lastAck_.sn, 0);
    askSend_ = askTell_ = false;
}

void KcpEngine::flush(std::uint32_t now) {
    if (adaptive_) {
        flushAdaptive(now);
        return;
    }
    const std::uint16_t wnd = freeRcvWnd();
    outLen_ = 0;
    lastAck_ = {0, 0};
    flushAcks(wnd);
    flushControl(now, wnd);

    // New segments, as far as the send window, the peer's window and (with
    // congestion control) the congestion window allow.
    std::uint32_t window = std::min(sndWnd_, rmtWnd_);
    if (nc_ == 0) window = std::min(window, cwnd_);
    std::size_t fresh = 0;
    while (!sndQueue_.empty() && timeDiff(sndNxt_, sndUna_ + window) < 0) {
        Segment seg;
        seg.sn = sndNxt_++;
        seg.data = std::move(sndQueue_.front());
        sndQueue_.pop_front();
        sndBuf_.push_back(std::move(seg));
        ++fresh;
    }

    bool timedOut = false, fastRetransmitted = false;
    for (auto& seg : sndBuf_) {
        bool sendIt = false;
        if (seg.xmit == 0) {
            sendIt = true;
            seg.rto = rto_;
            seg.resendAt = now + seg.rto;
        } else if (timeDiff(now, seg.resendAt) >= 0) {
            sendIt = true;
            timedOut = true;
            ++timeouts_;
            std::uint32_t backoff = nodelay_ != 0 ? rto_ / 2 : rto_;
            seg.rto = std::min<std::uint32_t>(seg.rto + backoff, kcp::maxRto);
            seg.resendAt = now + seg.rto;
        } else if ((resend_ > 0 && seg.fastack >= static_cast<std::uint32_t>(resend_)) ||
                   (seg.fastack >= 1 && fresh == 0)) {
            if (resend_ == 0 || seg.fastack < static_cast<std::uint32_t>(resend_)) ++earlyRetransmits_;
            sendIt = true;
            fastRetransmitted = true;
            seg.resendAt = now + seg.rto;
        }
        if (!sendIt) continue;
        writePush(seg, now, wnd);
    }
    emit();

    if (nc_ == 0) {
        const std::uint32_t mss = static_cast<std::uint32_t>(this->mss());
        if (fastRetransmitted) {
            std::uint32_t inFlight = sndNxt_ - sndUna_;
            ssthresh_ = std::max<std::uint32_t>(inFlight / 2, 2);
            cwnd_ = ssthresh_ + static_cast<std::uint32_t>(resend_);
            incr_ = cwnd_ * mss;
        }
        if (timedOut) {
            ssthresh_ = std::max<std::uint32_t>(window / 2, 2);
            cwnd_ = 1;
            incr_ = mss;
        }
        if (cwnd_ < 1) {
            cwnd_ = 1;
            incr_ = mss;
        }
    }
}

// One transmission of a segment: counted, stamped, written.
void KcpEngine::writePush(Segment& seg, std::uint32_t now, std::uint16_t wnd) {
    if (seg.xmit > 0) {
        ++retransmits_;
    }
    ++seg.xmit;
    seg.fastack = 0;
    seg.ts = now;
    const auto len = static_cast<std::uint32_t>(seg.data.size());
    std::uint8_t* data = writeHeader(kcp::cmdPush, wnd, seg.ts, seg.sn, len);
    if (len > 0) std::memcpy(data, seg.data.data(), len);
}

bool KcpEngine::retransmitDue(std::uint32_t now) const {
    for (const auto& seg : sndBuf_)
        if (timeDiff(now, seg.resendAt) >= 0) return true;
    return false;
}

void KcpEngine::update(std::uint32_t now) {
    if (adaptive_) {
        us(now);
        if (!updated_) {
            updated_ = true;
            nextFlush_ = now;
        }
        if (adaptiveWaitUs(now) > 0) return;
        if (timeDiff(now, nextFlush_) >= 0) nextFlush_ = now + static_cast<std::uint32_t>(interval_);
        flushAdaptive(now);
        return;
    }
    if (!updated_) {
        updated_ = true;
        nextFlush_ = now;
    }
    std::int32_t slap = timeDiff(now, nextFlush_);
    if (slap >= 10000 || slap < -10000) {
        nextFlush_ = now;
        slap = 0;
    }
    if (slap >= 0) {
        nextFlush_ += static_cast<std::uint32_t>(interval_);
        if (timeDiff(now, nextFlush_) >= 0) nextFlush_ = now + static_cast<std::uint32_t>(interval_);
        flush(now);
    } else if (retransmitDue(now)) {
        flush(now);
    }
}

std::uint32_t KcpEngine::check(std::uint32_t now) const {
    if (!updated_) return now;
    if (adaptive_) return checkAdaptive(now);
    if (idle()) return now + kcpimpl::idleCheckMs;
    std::int32_t untilFlush = timeDiff(nextFlush_, now);
    if (untilFlush <= 0 || untilFlush > 10000) return now;
    std::int32_t soonest = std::min(untilFlush, interval_);
    for (const auto& seg : sndBuf_) {
        std::int32_t d = timeDiff(seg.resendAt, now);
        if (d <= 0) return now;
        soonest = std::min(soonest, d);
    }
    return now + static_cast<std::uint32_t>(soonest);
}

KcpEngine::Stats KcpEngine::stats() const {
    Stats s{};
    s.sndUna = sndUna_;
    s.sndNxt = sndNxt_;
    s.rcvNxt = rcvNxt_;
    s.rto = rto_;
    s.minRto = minRto_;
    s.srtt = srtt_;
    s.rttVar = rttVar_;
    s.cwnd = cwnd_;
    s.ssthresh = ssthresh_;
    s.rmtWnd = rmtWnd_;
    s.sndWnd = sndWnd_;
    s.rcvWnd = rcvWnd_;
    s.interval = interval_;
    s.nodelay = nodelay_;
    s.resend = resend_;
    s.nc = nc_;
    s.ackNoDelay = ackNoDelay_;
    s.inFlight = sndBuf_.size();
    s.queued = sndQueue_.size();
    s.rcvBuffered = rcvBuf_.size();
    s.rcvReady = rcvQueue_.size();
    s.pendingAcks = acks_.size();
    s.retransmits = retransmits_;
    s.timeouts = timeouts_;
    s.earlyRetransmits = earlyRetransmits_;
    s.lossRetransmits = lossRetransmits_;
    s.tailProbes = tailProbes_;
    s.loneCopies = loneCopies_;
    s.incomingLoss = incomingLoss_;
    s.inflightBytes = static_cast<std::size_t>(inflightBytes_);
    s.pacingRate = rate_.pacingRate();
    s.cwndBytes = rate_.cwnd();
    return s;
}

}  // namespace qel

namespace qel {

// ---------------------------------------------------------------------------------
// Adaptive sending

std::uint64_t KcpEngine::us(std::uint32_t now) {
    if (!fineClock_) {
        // No microsecond clock: the millisecond clock, widened past its wrap.
        if (widenedMs_ == 0 || timeDiff(now, lastMs_) > 0) widenedMs_ += static_cast<std::uint32_t>(now - lastMs_);
        lastMs_ = now;
        clockUs_ = widenedMs_ * 1000;
    }
    return clockUs_;
}

void KcpEngine::refillPacing(std::uint64_t nowUs) {
    const double rate = static_cast<double>(rate_.pacingRate());
    const double burst = std::max(2.0 * mtu_, rate * static_cast<double>(kcpimpl::paceBurstUs) / 1e6);
    if (paceLastUs_ == 0) {
        paceTokens_ = burst;
    } else if (nowUs > paceLastUs_) {
        paceTokens_ = std::min(burst, paceTokens_ + rate * static_cast<double>(nowUs - paceLastUs_) / 1e6);
    }
    paceLastUs_ = std::max(paceLastUs_, nowUs);
}

std::uint64_t KcpEngine::reorderWindowUs() const {
    return std::max<std::uint64_t>(rate_.minRttUs() / 4, 1000);
}

std::uint64_t KcpEngine::probeTimeoutUs() const { return srttUs_ + std::max<std::uint64_t>(srttUs_ / 16, 2000); }

void KcpEngine::sendSegment(Segment& seg, std::uint32_t now, std::uint16_t wnd) {
    // Losses are found by time and by the tail probe; the timeout is the
    // backstop for when acknowledgements stop. With a flight out it lies
    // beyond round trips that the flight's own queue lengthened (the timeout
    // of the fixed rules, a deviation or so above the smoothed round trip,
    // would send whole flights again); a lone segment keeps the fixed rules'.
    const std::uint32_t beyond = sndBuf_.size() > 1 ? srtt_ / 2 : 0;
    seg.resendAt = now + std::min<std::uint32_t>(seg.rto + beyond, kcp::maxRto);
    seg.delivery = rate_.onSend(clockUs_, inflightBytes_);
    paceTokens_ -= seg.wireBytes();
    writePush(seg, now, wnd);
}

// A request or an answer alone on a lossy path: one lost datagram would cost
// it a round trip and more (the tail probe), so a small flight that left in
// one flush with nothing before it in flight (a relayed request or answer,
// a keep-alive) goes twice at once, its copy in a datagram of its own. The
// copy is the same segments (same sn and ts; the peer acknowledges or drops
// them like any duplicate), not a retransmission: the rate model and the
// loss estimate do not count it. The loss that decides is the larger of
// what this side's segments lose and what the peer's lose on their way here.
void KcpEngine::sendLoneCopy(std::uint16_t wnd) {
    if (std::max(lossEstimate_, incomingLoss_) < kcpimpl::loneCopyLoss) return;
    std::size_t bytes = 0;
    for (const auto& seg : sndBuf_)
        if ((bytes += seg.wireBytes()) > static_cast<std::size_t>(mtu_)) return;  // not small
    emit();
    for (const auto& seg : sndBuf_) {
        const auto len = static_cast<std::uint32_t>(seg.data.size());
        std::uint8_t* data = writeHeader(kcp::cmdPush, wnd, seg.ts, seg.sn, len);
        if (len > 0) std::memcpy(data, seg.data.data(), len);
        paceTokens_ -= seg.wireBytes();
    }
    ++loneCopies_;
}

void KcpEngine::flushAdaptive(std::uint32_t now) {
    const std::uint64_t t = us(now);
    const std::uint16_t wnd = freeRcvWnd();
    outLen_ = 0;
    lastAck_ = {0, 0};
    flushAcks(wnd);
    flushControl(now, wnd);
    refillPacing(t);

    // Losses first: a segment sent before one that was acknowledged and
    // overdue by the reordering window, or one whose timeout passed.
    const std::uint64_t reorder = reorderWindowUs();
    for (auto& seg : sndBuf_) {
        if (paceTokens_ <= 0) break;
        const bool timedOut = timeDiff(now, seg.resendAt) >= 0;
        const bool lost = rackSentUs_ > seg.delivery.sentUs && t >= seg.delivery.sentUs + rackRttUs_ + reorder;
        if (!timedOut && !lost) continue;
        if (timedOut) {
            ++timeouts_;
            const std::uint32_t backoff = nodelay_ != 0 ? rto_ / 2 : rto_;
            seg.rto = std::min<std::uint32_t>(seg.rto + backoff, kcp::maxRto);
        } else {
            ++lossRetransmits_;
        }
        // Before any round trip was measured, a timeout says only that the
        // first guess of it was short.
        if (!seg.beforeRtt) rate_.onLost(seg.wireBytes(), seg.delivery.sentUs);
        sendSegment(seg, now, wnd);
    }

    // A round trip without any acknowledgement: the last segment once more,
    // so that a lost tail is found without waiting for its timeout.
    if (!sndBuf_.empty() && !tailProbed_ && srttUs_ > 0 && t >= probeBaseUs_ + probeTimeoutUs()) {
        tailProbed_ = true;
        ++tailProbes_;
        sendSegment(sndBuf_.back(), now, wnd);
    }

    // New data, as the windows, the model's bound on data in flight and the
    // pacing allow.
    const std::uint64_t cwnd = rate_.cwnd();
    const std::uint32_t window = std::min(sendCap_, rmtWnd_);
    const bool nothingInFlight = sndBuf_.empty();
    while (!sndQueue_.empty() && timeDiff(sndNxt_, sndUna_ + window) < 0 && paceTokens_ > 0) {
        const std::uint64_t size = sndQueue_.front().size() + kcp::headerSize;
        if (inflightBytes_ > 0 && inflightBytes_ + size > cwnd) break;
        Segment& seg = sndBuf_.emplace_back();
        seg.sn = sndNxt_++;
        seg.data = std::move(sndQueue_.front());
        sndQueue_.pop_front();
        seg.rto = rto_;
        seg.beforeRtt = srttUs_ == 0;
        sendSegment(seg, now, wnd);
        inflightBytes_ += size;
        probeBaseUs_ = t;
        tailProbed_ = false;
    }
    if (nothingInFlight && sndQueue_.empty() && !sndBuf_.empty()) sendLoneCopy(wnd);
    if (sndQueue_.empty() && inflightBytes_ < cwnd) rate_.markAppLimited(inflightBytes_);
    emit();
}

// When the adaptive engine next has work, in microseconds from its clock: a
// delayed acknowledgement or window message at the next flush, a paced
// segment, a loss or timeout to repair, the tail probe. Far off when idle.
std::uint64_t KcpEngine::adaptiveWaitUs(std::uint32_t now) const {
    constexpr std::uint64_t kIdleUs = static_cast<std::uint64_t>(kcpimpl::idleCheckMs) * 1000;
    if (idle()) return kIdleUs;
    const std::uint64_t t = clockUs_;
    std::uint64_t soonest = kIdleUs;
    auto untilMs = [&](std::uint32_t whenMs) {
        return static_cast<std::uint64_t>(std::max(timeDiff(whenMs, now), 0)) * 1000;
    };
    auto atUs = [&](std::uint64_t whenUs) { soonest = std::min(soonest, whenUs <= t ? 0 : whenUs - t); };
    auto atMs = [&](std::uint32_t whenMs) { soonest = std::min(soonest, untilMs(whenMs)); };
    if (!acks_.empty() || askTell_ || askSend_ || (rmtWnd_ == 0 && !sndQueue_.empty())) atMs(nextFlush_);
    // New data and repairs wait for the pacing tokens too.
    const std::uint64_t tokensAtUs =
        paceTokens_ > 0 ? t
                        : paceLastUs_ + static_cast<std::uint64_t>(
                                            (1.0 - paceTokens_) * 1e6 /
                                            std::max<double>(static_cast<double>(rate_.pacingRate()), 1.0));
    const std::uint32_t window = std::min(sendCap_, rmtWnd_);
    if (!sndQueue_.empty() && timeDiff(sndNxt_, sndUna_ + window) < 0 &&
        (inflightBytes_ == 0 || inflightBytes_ + sndQueue_.front().size() + kcp::headerSize <= rate_.cwnd()))
        atUs(tokensAtUs);
    const std::uint64_t reorder = reorderWindowUs();
    const std::uint64_t tokensAfterUs = tokensAtUs <= t ? 0 : tokensAtUs - t;
    for (const auto& seg : sndBuf_) {
        soonest = std::min(soonest, std::max(untilMs(seg.resendAt), tokensAfterUs));
        if (rackSentUs_ > seg.delivery.sentUs) atUs(std::max(seg.delivery.sentUs + rackRttUs_ + reorder, tokensAtUs));
    }
    if (!sndBuf_.empty() && !tailProbed_ && srttUs_ > 0) atUs(probeBaseUs_ + probeTimeoutUs());
    return soonest;
}

std::uint32_t KcpEngine::checkAdaptive(std::uint32_t now) const {
    return now + static_cast<std::uint32_t>((adaptiveWaitUs(now) + 999) / 1000);
}

std::uint64_t KcpEngine::checkUs(std::uint32_t now) const {
    if (updated_ && adaptive_) return adaptiveWaitUs(now);
    return static_cast<std::uint64_t>(std::max(timeDiff(check(now), now), 0)) * 1000;
}

}  // namespace qel
