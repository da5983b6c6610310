// Pairs of KCP sessions (the rules, without I/O) across one link, in virtual
// time: each direction does to its datagrams what its LinkFaults say (a
// drop-tail queue at a fixed rate, then loss, duplication, delay and
// reordering), drawn from a seed, so a run repeats exactly. Bulk flows keep their writer busy;
// receivers read everything at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include "config/profile.h"
#include "transport/bottleneck.h"
#include "transport/datagram_cipher.h"
#include "transport/fec.h"
#include "transport/kcp_session_rules.h"
#include "transport/link_faults.h"

namespace qel::detail::sim {

inline constexpr std::uint64_t kMs = 1000;
inline constexpr std::uint64_t kSecond = 1000 * kMs;

// Bytes of a rate in Mbit/s, per second.
constexpr std::uint64_t mbit(std::uint64_t m) { return m * 1000 * 1000 / 8; }

struct FlowOptions {
    bool adaptive = true;
    int dataShards = 8;
    int parityShards = 4;
    kcpProfile profile = *lookupProfile("normal");
    bool bulk = true;
    std::uint64_t startUs = 0;
};

class LinkSim {
public:
    struct Flow {
        std::unique_ptr<KcpSessionRules> sender, receiver;
        FlowOptions options;
        std::uint64_t senderTick = 0, receiverTick = 0;
        std::uint64_t delivered = 0;   // payload bytes read by the receiver
        std::uint64_t written = 0;     // payload bytes the sender's writer queued
        std::uint64_t parityDatagrams = 0, dataDatagrams = 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;  // (time, delivered) every 100 ms
        std::function<void(Flow&, std::uint64_t)> onRead;                // sparse flows: after each read
        bool inTurn = false;  // the bulk writer holds the writer's turn, waiting for room
        std::uint64_t bulkLimit = UINT64_MAX;  // a bulk flow stops once it has written this much
        std::uint64_t senderTicks = 0;         // times the sender's flush ran
        std::uint64_t reads = 0;               // messages (segments) the receiver read
    };

    LinkSim(const LinkFaults& forward, const LinkFaults& backward, std::uint64_t seed = 1)
        : forward_(forward), backward_(backward), up_(forward.bottleneck()), down_(backward.bottleneck()),
          random_(seed),
          cipher_(DatagramCipher::create(Bytes(32, 0x42))) {}

    // A sender -> receiver pair, started (writing) at options.startUs.
    Flow& addFlow(const FlowOptions& options) {
        auto& f = *flows_.emplace_back(std::make_unique<Flow>());
        f.options = options;
        const auto conv = static_cast<std::uint32_t>(flows_.size());
        f.sender = KcpSessionRules::create(conv, cipher_, options.dataShards, options.parityShards, false);
        f.receiver = KcpSessionRules::create(conv, cipher_, options.dataShards, options.parityShards, true);
        f.receiver->markAuthenticated();
        for (auto* r : {f.sender.get(), f.receiver.get()}) {
            r->setNoDelay(options.profile.nodelay, options.profile.interval, options.profile.resend,
                          options.profile.nc);
            r->setAckNoDelay(options.profile.ackNoDelay);
            r->setWindows(options.profile.sndwnd, options.profile.rcvwnd);
            r->setAdaptive(options.adaptive, kcpimpl::adaptiveSendCap);
        }
        f.senderTick = f.receiverTick = options.startUs;
        return f;
    }

    // Writes `bytes` on a flow's sender now (sparse flows); with `header`, as
    // two buffers, a header of that many bytes and the rest (as the
    // multiplexer writes a frame).
    void write(Flow& f, std::size_t bytes, std::size_t header = 0) {
        Bytes chunk(bytes, 0x5c);
        const std::span<const std::uint8_t> all(chunk);
        const std::size_t h = std::min(header, bytes);
        std::span<const std::uint8_t> parts[2] = {all.first(h), all.subspan(h)};
        const auto used = h > 0 ? std::span(parts) : std::span(parts).subspan(1);
        // A write that waits for room keeps the writer's turn: the next call
        // goes on with it (the bytes are all alike).
        const Attempt a = f.sender->write(used, f.inTurn, at());
        if (a.kind == Attempt::Kind::done && !a.ec) f.written += a.n;
        touch(f);
    }

    // Runs until `untilUs` of virtual time.
    void run(std::uint64_t untilUs) {
        while (now_ < untilUs) {
            std::uint64_t next = std::min(untilUs, nextSampleUs_);
            if (!events_.empty()) next = std::min(next, events_.top().atUs);
            for (auto& f : flows_) next = std::min({next, f->senderTick, f->receiverTick});
            now_ = std::max(now_, next);
            deliverDue();
            for (auto& f : flows_) step(*f);
            if (now_ >= nextSampleUs_) {
                for (auto& f : flows_) f->progress.emplace_back(now_, f->delivered);
                wireProgress_.emplace_back(now_, up_.carriedBytes());
                nextSampleUs_ += 100 * kMs;
            }
        }
    }

    // Payload bytes per second a flow delivered between two times (sampled every 100 ms).
    static double rate(const Flow& f, std::uint64_t fromUs, std::uint64_t toUs) {
        auto at = [&](std::uint64_t t) {
            std::uint64_t d = 0;
            for (const auto& [when, delivered] : f.progress)
                if (when <= t) d = delivered;
            return d;
        };
        return static_cast<double>(at(toUs) - at(fromUs)) * 1e6 / static_cast<double>(toUs - fromUs);
    }

    // The share of the forward bottleneck's rate that datagrams used between two times.
    double wireShare(std::uint64_t fromUs, std::uint64_t toUs) const {
        auto at = [&](std::uint64_t t) {
            std::uint64_t d = 0;
            for (const auto& [when, carried] : wireProgress_)
                if (when <= t) d = carried;
            return d;
        };
        return static_cast<double>(at(toUs) - at(fromUs)) * 1e6 / static_cast<double>(toUs - fromUs) /
               static_cast<double>(forward_.rate);
    }

    // Queueing delay at the forward bottleneck, in µs, as datagrams found it.
    std::uint64_t queueDelayPercentile(double p, std::uint64_t fromUs) const {
        std::vector<std::uint64_t> d;
        for (const auto& [when, delay] : queueSamples_)
            if (when >= fromUs) d.push_back(delay);
        if (d.empty()) return 0;
        std::sort(d.begin(), d.end());
        return d[std::min(d.size() - 1, static_cast<std::size_t>(p * static_cast<double>(d.size())))];
    }

    // The next `n` datagrams towards the receivers are lost.
    void dropNextForward(int n = 1) { dropForward_ += n; }

    const Bottleneck& forwardBottleneck() const { return up_; }
    std::uint64_t forwardWireBytes() const { return forwardWire_; }
    std::uint64_t now() const { return now_; }
    void setForwardShape(BottleneckShape shape) {
        up_ = Bottleneck(shape);
        forward_.rate = shape.rate;
        forward_.queueBytes = shape.queueBytes;
    }

    SessionTime at() const {
        return SessionTime{Clock::time_point{} + std::chrono::microseconds(now_)};
    }

private:
    struct Event {
        std::uint64_t atUs;
        std::uint64_t order;
        Flow* flow;
        bool toReceiver;
        Bytes datagram;
        bool operator>(const Event& o) const { return atUs != o.atUs ? atUs > o.atUs : order > o.order; }
    };

    bool draw(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    // Microseconds of a delay, plus a uniform 0..spread (drawn only when there is one).
    std::uint64_t micros(std::chrono::microseconds delay, std::chrono::microseconds spread = {}) {
        auto us = static_cast<std::uint64_t>(delay.count());
        if (spread.count() > 0)
            us += static_cast<std::uint64_t>(std::uniform_int_distribution<std::int64_t>(0, spread.count())(random_));
        return us;
    }

    void touch(Flow& f) {
        f.senderTick = std::min(f.senderTick, now_ + static_cast<std::uint64_t>(f.sender->nextTickInUs(at())));
        f.receiverTick =
            std::min(f.receiverTick, now_ + static_cast<std::uint64_t>(f.receiver->nextTickInUs(at())));
        drain(f, *f.sender, true);
        drain(f, *f.receiver, false);
    }

    void deliverDue() {
        while (!events_.empty() && events_.top().atUs <= now_) {
            Event e = events_.top();
            events_.pop();
            KcpSessionRules& to = e.toReceiver ? *e.flow->receiver : *e.flow->sender;
            to.beginInput();
            to.countReceived(e.datagram.size());
            to.inputDatagram(e.datagram, at());
            to.endInput(at());
            touch(*e.flow);
        }
    }

    void step(Flow& f) {
        if (now_ < f.options.startUs) return;
        const SessionTime t = at();
        if (f.senderTick <= now_) {
            ++f.senderTicks;
            f.sender->tick(t);
            f.senderTick = now_ + static_cast<std::uint64_t>(f.sender->nextTickInUs(t));
        }
        if (f.receiverTick <= now_) {
            f.receiver->tick(t);
            f.receiverTick = now_ + static_cast<std::uint64_t>(f.receiver->nextTickInUs(t));
        }
        if (f.options.bulk) {
            static const Bytes chunk(16384, 0xa5);
            std::span<const std::uint8_t> part(chunk);
            for (;;) {
                if (!f.inTurn && f.written >= f.bulkLimit) break;
                const Attempt a = f.sender->write(std::span(&part, 1), f.inTurn, t);
                if (a.kind != Attempt::Kind::done || a.ec) break;
                f.written += a.n;
            }
        }
        std::uint8_t buffer[2048];
        bool read = false;
        for (;;) {
            const Attempt a = f.receiver->read(buffer, t);
            if (a.kind != Attempt::Kind::done || a.ec || a.n == 0) break;
            f.delivered += a.n;
            ++f.reads;
            read = true;
        }
        if (read && f.onRead) f.onRead(f, now_);
        touch(f);
    }

    void drain(Flow& f, KcpSessionRules& from, bool forward) {
        SendQueue& queue = from.sendQueue();
        const LinkFaults& dir = forward ? forward_ : backward_;
        Bottleneck& neck = forward ? up_ : down_;
        while (!queue.empty()) {
            Bytes datagram(queue.at(0).begin(), queue.at(0).end());
            queue.popFront();
            if (forward) {
                forwardWire_ += datagram.size();
                countKind(f, datagram);
                queueSamples_.emplace_back(
                    now_, neck.shape().rate ? neck.queuedBytes(now_) * kSecond / neck.shape().rate : 0);
            }
            if (forward && dropForward_ > 0) {
                --dropForward_;
                continue;
            }
            const auto left = neck.admit(now_, datagram.size());
            if (!left || draw(dir.loss)) continue;
            const int copies = draw(dir.duplicate) ? 2 : 1;
            for (int c = 0; c < copies; ++c) {
                std::uint64_t atUs = *left + micros(dir.delay, dir.jitter);
                if (draw(dir.reorder)) atUs += micros(dir.reorderDelay, dir.reorderSpread);
                events_.push(Event{atUs, order_++, &f, forward, c + 1 < copies ? datagram : std::move(datagram)});
            }
        }
    }

    void countKind(Flow& f, Bytes datagram) {
        auto plain = cipher_->openInPlace(datagram);
        if (!plain || plain->size() < 6) return;
        const std::uint16_t type = static_cast<std::uint16_t>((*plain)[4] | ((*plain)[5] << 8));
        if (type == kShardTypeParity) ++f.parityDatagrams;
        else ++f.dataDatagrams;
    }

    LinkFaults forward_, backward_;
    Bottleneck up_, down_;
    std::mt19937_64 random_;
    DatagramCipherPtr cipher_;
    std::vector<std::unique_ptr<Flow>> flows_;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    std::uint64_t order_ = 0;
    std::uint64_t now_ = 0;
    std::uint64_t nextSampleUs_ = 0;
    std::uint64_t forwardWire_ = 0;
    int dropForward_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> queueSamples_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> wireProgress_;  // (time, bytes carried forward)
};

}  // namespace qel::detail::sim
