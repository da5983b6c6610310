#include "transport/kcp_session_rules.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "util/errors.h"

namespace qel::detail {

std::unique_ptr<KcpSessionRules> KcpSessionRules::create(std::uint32_t conv, DatagramCipherPtr cipher,
                                                         int dataShards, int parityShards, bool server) {
    auto out = OutboundPath::create(cipher, dataShards, parityShards);
    auto in = InboundPath::create(cipher, dataShards, parityShards);
    if (!out || !in) return nullptr;
    return std::unique_ptr<KcpSessionRules>(new KcpSessionRules(conv, std::move(out), std::move(in), server));
}

KcpSessionRules::KcpSessionRules(std::uint32_t conv, std::unique_ptr<OutboundPath> out,
                                 std::unique_ptr<InboundPath> in, bool server)
    : out_(std::move(out)),
      in_(std::move(in)),
      engine_(conv, [this](ByteSpan kcp) { onOutput(kcp); }),
      server_(server),
      sendQueue_(out_->pool()) {
    engine_.setMtu(static_cast<int>(out_->kcpMtu()));
    // The engine writes each buffer of segments straight into the packet of
    // its datagram, which the send queue then takes as it is.
    engine_.setOutputArea([this] { return out_->kcpArea(); });
}

// ---------------------------------------------------------------------------------
// Reading and writing

Attempt KcpSessionRules::read(std::span<std::uint8_t> into, const SessionTime& t) {
    Attempt a;
    if (into.empty()) {
        a.ec = closed_ ? make_error_code(Errc::closed) : readError_;
        return a;
    }
    for (;;) {
        if (partialOffset_ < partial_.size()) {
            a.n = std::min(into.size(), partial_.size() - partialOffset_);
            std::memcpy(into.data(), partial_.data() + partialOffset_, a.n);
            partialOffset_ += a.n;
            return a;
        }
        bool delivered = false;
        while (engine_.canRecv() && !delivered) {
            partial_ = engine_.recv();  // an empty message carries nothing to return
            partialOffset_ = 0;
            delivered = !partial_.empty();
        }
        if (delivered) continue;
        if (closed_) {
            a.ec = Errc::closed;
        } else if (readError_) {
            a.ec = readError_;
        } else if (deadlinePassedAt(t)) {
            a.ec = Errc::timeout;
        } else {
            a.kind = Attempt::Kind::waitData;
        }
        return a;
    }
}

std::error_code KcpSessionRules::writeFailure(const SessionTime& t) const {
    if (closed_) return Errc::closed;
    if (writeError_) return writeError_;
    if (deadlinePassedAt(t)) return Errc::timeout;
    return {};
}

Attempt KcpSessionRules::write(std::span<const std::span<const std::uint8_t>> parts, bool& inTurn,
                               const SessionTime& t, std::size_t lastBufferFrom) {
    Attempt a;
    std::size_t total = 0;
    for (auto part : parts) total += part.size();
    if (total == 0) {  // nothing to queue: no turn, no window, no deadline
        a.ec = closed_ ? make_error_code(Errc::closed) : writeError_;
        return a;
    }
    // One writer at a time.
    if (!inTurn) {
        if (writing_) {
            a.ec = writeFailure(t);
            if (!a.ec) a.kind = Attempt::Kind::waitTurn;
            return a;
        }
        writing_ = true;
        inTurn = true;
    }
    a.ec = writeFailure(t);
    if (!a.ec && !engine_.canWrite()) {
        a.kind = Attempt::Kind::waitWindow;  // still in turn
        return a;
    }
    if (!a.ec) {
        // Each buffer by itself: pieces of two buffers never share a segment.
        // Adaptive sending cuts the write as one buffer instead, and its first
        // bytes fill the room left in the last segment still queued: the
        // peer's reader takes the bytes as a stream (the framing reads until
        // it has what it needs), and a frame's header no longer costs a
        // segment, nor a paced stream's every frame a short datagram.
        const std::size_t mss = static_cast<std::size_t>(engine_.mss());
        std::size_t separate = std::min(lastBufferFrom, parts.size());
        std::size_t room = 0;
        if (engine_.adaptive()) {
            separate = 0;
            room = engine_.tailRoom();
        }
        for (auto part : parts.first(separate)) {
            for (std::size_t off = 0; off < part.size(); off += mss)
                engine_.send(part.subspan(off, std::min(mss, part.size() - off)));
        }
        // The last buffer in several parts: each message of up to MSS bytes
        // gathered from the parts it spans.
        std::size_t gathered = 0;
        for (auto part : parts.subspan(separate)) {
            std::size_t off = 0;
            if (room > 0) {
                off = std::min(room, part.size());
                engine_.appendToTail(part.first(off));
                room -= off;
            }
            while (off < part.size()) {
                const std::size_t n = std::min(mss - gathered, part.size() - off);
                pieces_.push_back(part.subspan(off, n));
                gathered += n;
                off += n;
                if (gathered == mss) {
                    engine_.send(pieces_);
                    pieces_.clear();
                    gathered = 0;
                }
            }
        }
        if (gathered > 0) engine_.send(pieces_);
        pieces_.clear();
        at(t);
        engine_.flush(t.kcpMs());
        a.wakes = afterEngine();
        a.n = total;
    }
    writing_ = false;
    inTurn = false;
    a.wakes.turn = true;
    return a;
}

// ---------------------------------------------------------------------------------
// Time and state

Wakes KcpSessionRules::setDeadline(Deadline when) {
    deadline_ = when;
    return Wakes{true, true, true};
}

KcpSessionRules::Tick KcpSessionRules::tick(const SessionTime& t) {
    Tick tick;
    at(t);
    engine_.update(t.kcpMs());
    tick.wakes = afterEngine();
    tick.nextInUs = nextTickInUs(t);
    return tick;
}

KcpSessionRules::Closing KcpSessionRules::close(const SessionTime& t) {
    Closing c;
    if (closed_) {
        c.ec = Errc::closed;
        return c;
    }
    // Last best-effort flush of acknowledgements and data; an unvalidated
    // server session sends nothing beyond its allowance.
    if (!writeError_) {
        at(t);
        engine_.flush(t.kcpMs());
        c.drainLast = !server_ || authenticated_;
    }
    closed_ = true;
    if (!c.drainLast) sendQueue_.clear();
    c.wakes = Wakes{true, true, true};
    return c;
}

// After the engine ran: whoever can go on.
Wakes KcpSessionRules::afterEngine() const {
    Wakes w;
    w.readable = engine_.canRecv();
    w.writable = engine_.canWrite();
    return w;
}

std::int32_t KcpSessionRules::nextTickInMs(const SessionTime& t) const {
    return std::max(timeDiff(engine_.check(t.kcpMs()), t.kcpMs()), std::int32_t{1});
}

std::int64_t KcpSessionRules::nextTickInUs(const SessionTime& t) const {
    // Under the fixed rules the engine keeps whole milliseconds.
    if (!engine_.adaptive()) return std::int64_t{nextTickInMs(t)} * 1000;
    return std::max(static_cast<std::int64_t>(engine_.checkUs(t.kcpMs())), kMinTickUs);
}

void KcpSessionRules::at(const SessionTime& t) {
    outputMonoMs_ = t.monoMs();
    engine_.setClockUs(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t.now.time_since_epoch()).count()));
}

// ---------------------------------------------------------------------------------
// Input

void KcpSessionRules::beginInput() {
    inBatch_ = true;
    engine_.beginBatch();
}

SessionCounts KcpSessionRules::takeCounts() {
    const InboundPath::Counts in = in_->takeCounts();
    // Taken after every step: the engine's counters, not its whole stats().
    SessionCounts counts;
    counts.retransmissions = engine_.retransmits() - std::exchange(retransmitsTaken_, engine_.retransmits());
    counts.tailProbes = engine_.tailProbes() - std::exchange(tailProbesTaken_, engine_.tailProbes());
    counts.loneCopies = engine_.loneCopies() - std::exchange(loneCopiesTaken_, engine_.loneCopies());
    counts.recovered = in.recovered;
    counts.forged = in.forged;
    counts.malformed = in.malformed;
    return counts;
}

void KcpSessionRules::inputDatagram(std::span<std::uint8_t> datagram, const SessionTime& t) {
    if (closed_) return;
    at(t);
    for (const auto& run : in_->receive(datagram)) engine_.input(run.bytes, run.recovered, t.kcpMs());
}

void KcpSessionRules::inputPlaintext(std::span<const std::uint8_t> plaintext, const SessionTime& t) {
    if (closed_) return;
    at(t);
    for (const auto& run : in_->receivePlaintext(plaintext)) engine_.input(run.bytes, run.recovered, t.kcpMs());
}

Wakes KcpSessionRules::endInput(const SessionTime& t) {
    inBatch_ = false;
    at(t);
    engine_.endBatch(t.kcpMs());
    return closed_ ? Wakes{} : afterEngine();
}

Wakes KcpSessionRules::failReceive(std::error_code ec) {
    if (!readError_) readError_ = ec;
    Wakes w;
    w.readable = true;
    return w;
}

// ---------------------------------------------------------------------------------
// Sending

void KcpSessionRules::onOutput(ByteSpan kcp) {
    if (closed_ || writeError_) return;
    const bool limited = server_ && !authenticated_;
    if (engine_.adaptive()) out_->setLossEstimate(engine_.lossEstimate());
    for (auto& datagram : out_->send(kcp, outputMonoMs_)) {
        if (limited && sendQueue_.size() >= kUnvalidatedHeldDatagrams) {
            ++queueDrops_;
            sendQueue_.pool().give(std::move(datagram));
            continue;
        }
        if (!sendQueue_.push(std::move(datagram))) ++queueDrops_;  // the newest goes; KCP sends it again
    }
}

std::optional<std::size_t> KcpSessionRules::sendAllowance() const {
    if (!server_ || authenticated_) return std::nullopt;
    // Before validation: only what the allowance covers; the rest waits for
    // more from the peer.
    const std::uint64_t allowed = kUnvalidatedSendFactor * receivedBytes_;
    return allowed > sentBytes_ ? static_cast<std::size_t>(allowed - sentBytes_) : 0;
}

void KcpSessionRules::countSent(std::size_t bytes) { sentBytes_ += bytes; }

Wakes KcpSessionRules::failSend(std::error_code ec) {
    writeError_ = ec;
    sendQueue_.clear();
    Wakes w;
    w.writable = true;
    return w;
}

// ---------------------------------------------------------------------------------
// Validation and settings

void KcpSessionRules::countReceived(std::size_t bytes) {
    if (!authenticated_) receivedBytes_ += bytes;
}

bool KcpSessionRules::markAuthenticated() {
    if (authenticated_ || closed_) return false;
    authenticated_ = true;
    return true;
}

bool KcpSessionRules::setMtu(int mtu) {
    if (!out_->setMtu(mtu)) return false;
    engine_.setMtu(static_cast<int>(out_->kcpMtu()));
    return true;
}

void KcpSessionRules::setNoDelay(int nodelay, int interval, int resend, int nc) {
    engine_.setNoDelay(nodelay, interval, resend, nc);
}

void KcpSessionRules::setAckNoDelay(bool on) { engine_.setAckNoDelay(on); }

Wakes KcpSessionRules::setWindows(int sndwnd, int rcvwnd) {
    engine_.setWindows(sndwnd, rcvwnd);
    Wakes w;
    w.writable = engine_.canWrite();
    return w;
}

Wakes KcpSessionRules::setAdaptive(bool on, std::uint32_t sendCap) {
    engine_.setAdaptive(on, sendCap);
    out_->setAdaptiveParity(on);
    Wakes w;
    w.writable = engine_.canWrite();
    return w;
}

}  // namespace qel::detail
