// The KCP engine on its own: hand-made segments for the exact rules, and a
// simulated lossy link in virtual time for whole transfers.
#include "transport/kcp_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "config/profile.h"
#include "support/kcp_segment.h"
#include "transport/link_faults.h"

namespace qel {
namespace {

// Checks one engine at a time by feeding it hand-built segments at chosen virtual times and
// comparing what it emits and reports, then joins two engines over a lossy link and compares the
// byte streams. Segments become a datagram through encode, go in through Probe, and come back out
// through decode. No wall clock is involved: a test passes `now` itself, so intervals, timeouts
// and round trips are exact numbers. Output is recorded from the engine's callback, which can fire
// during input as well as flush or update, so tests empty it before the step they measure.
struct Seg {
    std::uint32_t conv = 0;
    std::uint8_t cmd = 0, frg = 0;
    std::uint16_t wnd = 0;
    std::uint32_t ts = 0, sn = 0, una = 0;
    Bytes data;
};

// Lays the segments back to back in one buffer, so the engine sees them as one datagram. The
// header is filled by position, so the order conv, cmd, frg, wnd, ts, sn, una must stay as it is;
// the payload is passed separately.
Bytes encode(const std::vector<Seg>& segs) {
    Bytes out;
    for (const auto& s : segs) test::appendKcpSegment(out, {s.conv, s.cmd, s.frg, s.wnd, s.ts, s.sn, s.una}, s.data);
    return out;
}

// Parses a buffer the engine emitted; fails the test unless it is whole segments.
std::vector<Seg> decode(ByteSpan b) {
    // Reads the 24-byte little-endian header: conv at 0, cmd at 4, frg at 5, wnd at 6, ts at 8, sn
    // at 12, una at 16, payload length at 20. The payload follows directly.
    std::vector<Seg> segs;
    std::size_t off = 0;
    while (off < b.size()) {
        EXPECT_GE(b.size() - off, 24u) << "partial segment header";
        // EXPECT_GE records a failure but carries on, so this break is what keeps the loads below
        // inside the buffer.
        if (b.size() - off < 24) break;
        Seg s;
        const std::uint8_t* p = b.data() + off;
        s.conv = loadLe32(p);
        s.cmd = p[4];
        s.frg = p[5];
        s.wnd = loadLe16(p + 6);
        s.ts = loadLe32(p + 8);
        s.sn = loadLe32(p + 12);
        s.una = loadLe32(p + 16);
        std::uint32_t len = loadLe32(p + 20);
        EXPECT_LE(len, b.size() - off - 24) << "segment longer than the buffer";
        // The subtraction cannot wrap, because at least 24 bytes were just found to remain. As
        // above, the break guards the copy after a failed expectation.
        if (len > b.size() - off - 24) break;
        s.data.assign(p + 24, p + 24 + len);
        segs.push_back(std::move(s));
        // Moves on by at least 24 bytes even for an empty payload, so the loop ends.
        off += 24 + len;
    }
    return segs;
}

// Builds a data segment from the peer. With the default una of 0 it acknowledges nothing of ours,
// and its wnd of 32 equals the engine's starting windows, so a test changes either one only on
// purpose.
Seg push(std::uint32_t conv, std::uint32_t sn, std::uint32_t ts, std::string_view data = "x",
         std::uint32_t una = 0, std::uint16_t wnd = 32) {
    Seg s;
    s.conv = conv;
    s.cmd = kcp::cmdPush;
    s.wnd = wnd;
    s.ts = ts;
    s.sn = sn;
    s.una = una;
    auto b = asBytes(data);
    s.data.assign(b.begin(), b.end());
    return s;
}

// Builds an acknowledgement of one sn. `ts` is the send time being echoed: the engine takes its
// round trip from it, and also uses it to tell whether the acknowledged segment left before or
// after a retransmission.
Seg ack(std::uint32_t conv, std::uint32_t sn, std::uint32_t ts, std::uint32_t una = 0, std::uint16_t wnd = 32) {
    Seg s;
    s.conv = conv;
    s.cmd = kcp::cmdAck;
    s.wnd = wnd;
    s.ts = ts;
    s.sn = sn;
    s.una = una;
    return s;
}

// One engine with every output buffer recorded.
struct Probe {
    // One entry per callback, so buffer boundaries survive here. Tests about datagram size or
    // count read this directly instead of calling take().
    std::vector<Bytes> sent;
    std::unique_ptr<KcpEngine> kcp;

    explicit Probe(std::uint32_t conv = 1) {
        // The callback keeps the address of this Probe, so a Probe must stay where it was built;
        // moving it would leave the engine writing through a stale pointer.
        kcp = std::make_unique<KcpEngine>(conv, [this](ByteSpan b) { sent.emplace_back(b.begin(), b.end()); });
    }
    // Delivers the segments as one datagram at time `now`. Whatever the engine emits in response
    // is already in `sent` when this returns.
    void in(const std::vector<Seg>& segs, std::uint32_t now, bool recovered = false) {
        Bytes b = encode(segs);
        kcp->input(b, recovered, now);
    }
    // Returns what was emitted since the last take() or clear, in order and flattened across
    // buffers, and empties the record. Calling it and ignoring the result is how tests discard
    // setup traffic.
    std::vector<Seg> take() {
        std::vector<Seg> all;
        for (auto& b : sent)
            for (auto& s : decode(b)) all.push_back(std::move(s));
        sent.clear();
        return all;
    }
    // Keeps emission order and repeats, so a retransmission shows up as its old sn.
    static std::vector<std::uint32_t> pushSns(const std::vector<Seg>& segs) {
        std::vector<std::uint32_t> sns;
        for (const auto& s : segs)
            if (s.cmd == kcp::cmdPush) sns.push_back(s.sn);
        return sns;
    }
};

void applyProfile(KcpEngine& k, const kcpProfile& p) {
    k.setNoDelay(p.nodelay, p.interval, p.resend, p.nc);
    k.setAckNoDelay(p.ackNoDelay);
    k.setWindows(p.sndwnd, p.rcvwnd);
}

// ---------------------------------------------------------------------------------
// Settings and wire format

TEST(KcpEngine, NewEngineHasTheSessionDefaults) {
    Probe p;
    auto s = p.kcp->stats();
    // The mss is the mtu less the 24-byte header: 1372 - 24 = 1348.
    EXPECT_EQ(p.kcp->mtu(), 1372);
    EXPECT_EQ(p.kcp->mss(), 1348);
    EXPECT_EQ(s.sndWnd, 32u);
    EXPECT_EQ(s.rcvWnd, 32u);
    EXPECT_EQ(s.interval, 100);
    EXPECT_EQ(s.nodelay, 0);
    EXPECT_EQ(s.minRto, 100u);
    EXPECT_EQ(s.rto, 200u);
    EXPECT_EQ(s.resend, 0);
    EXPECT_EQ(s.nc, 0);
    EXPECT_EQ(s.cwnd, 1u);
    EXPECT_EQ(s.ssthresh, 2u);
    EXPECT_FALSE(s.ackNoDelay);
}

TEST(KcpEngine, SettingsFollowTheClampAndLeaveAloneRules) {
    Probe p;
    KcpEngine& k = *p.kcp;
    // An interval of 5 is raised to the floor of 10, and nodelay 1 lowers the minimum RTO from 100
    // to 30.
    k.setNoDelay(1, 5, 2, 1);
    auto s = k.stats();
    EXPECT_EQ(s.interval, 10);
    EXPECT_EQ(s.minRto, 30u);
    EXPECT_EQ(s.resend, 2);
    EXPECT_EQ(s.nc, 1);
    // Negative arguments leave their setting alone, while 6000 is cut to the ceiling of 5000.
    k.setNoDelay(-1, 6000, -1, -1);
    s = k.stats();
    EXPECT_EQ(s.interval, 5000);
    EXPECT_EQ(s.nodelay, 1);
    EXPECT_EQ(s.resend, 2);
    // Going back to nodelay 0 also restores the minimum RTO of 100; the interval keeps its clamped
    // 5000.
    k.setNoDelay(0, -1, -1, -1);
    s = k.stats();
    EXPECT_EQ(s.interval, 5000);
    EXPECT_EQ(s.minRto, 100u);

    // Zero or less leaves a window unchanged, and the two are judged separately: here the send
    // window stays at 32 while the receive window becomes 1000.
    k.setWindows(0, 1000);
    EXPECT_EQ(k.stats().sndWnd, 32u);
    EXPECT_EQ(k.stats().rcvWnd, 1000u);
    // A receive window smaller than the default is taken as given, not raised.
    k.setWindows(8, 8);
    EXPECT_EQ(k.stats().sndWnd, 8u);
    EXPECT_EQ(k.stats().rcvWnd, 8u);
    k.setWindows(-3, 0);
    EXPECT_EQ(k.stats().sndWnd, 8u);
    EXPECT_EQ(k.stats().rcvWnd, 8u);

    // An mtu of 24 would leave no payload byte and is refused without touching the old value; 25
    // is the smallest accepted and gives an mss of 1.
    EXPECT_FALSE(k.setMtu(24));
    EXPECT_EQ(k.mtu(), 1372);
    EXPECT_TRUE(k.setMtu(25));
    EXPECT_EQ(k.mss(), 1);
    // A message longer than the mss is refused, not split into fragments.
    EXPECT_FALSE(k.send(asBytes("ab")));
    EXPECT_TRUE(k.send(asBytes("a")));
}

TEST(KcpEngine, AckBytesMatchTheWireExample) {
    Probe p(513);
    p.kcp->setWindows(-1, 512);
    // Deliver sn 0..6 and read them, so that una becomes 8 after sn 7.
    for (std::uint32_t sn = 0; sn < 7; ++sn) p.in({push(513, sn, 0)}, 0);
    // Sends the acknowledgements for sn 0 to 6 now, so the buffer compared below holds just the
    // one for sn 7.
    p.kcp->flush(0);
    while (p.kcp->canRecv()) p.kcp->recv();
    p.sent.clear();
    p.in({push(513, 7, 1000)}, 1001);
    // Read before the flush, so that the message no longer takes up a slot and the full window of
    // 512 is advertised.
    EXPECT_EQ(asString(p.kcp->recv()), "x");
    p.kcp->flush(1001);
    ASSERT_EQ(p.sent.size(), 1u);
    // By field: conv 513 is 01020000, cmd 52, frg 00, wnd 512 is 0002, ts 1000 is e8030000, sn 7,
    // una 8, length 0. The ts is the one the push carried, not the flush time 1001.
    EXPECT_EQ(toHex(p.sent[0]), "0102000052000002e8030000070000000800000000000000");
}

TEST(KcpEngine, SendIsOneSegmentPerMessageWithFrgZeroAndBuffersStayWithinMtu) {
    Probe p;
    p.kcp->setMtu(200);
    // With nc 1 the congestion window does not apply; otherwise the first flush would send one
    // segment instead of six.
    p.kcp->setNoDelay(-1, -1, -1, 1);
    // With an mtu of 200 the mss is 176, so the first and last message fill a buffer alone. The
    // four between take 25 + 24 + 74 + 124 = 247 bytes with headers, too many for one buffer. The
    // empty message still gets a segment and an sn of its own.
    const std::vector<std::size_t> sizes{176, 1, 0, 50, 100, 176};
    for (std::size_t n : sizes) {
        Bytes m(n, static_cast<std::uint8_t>(n));
        ASSERT_TRUE(p.kcp->send(m));
    }
    p.kcp->flush(0);
    std::vector<Seg> all;
    for (auto& b : p.sent) {
        EXPECT_LE(b.size(), 200u);
        for (auto& s : decode(b)) all.push_back(std::move(s));
    }
    ASSERT_EQ(all.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(all[i].cmd, kcp::cmdPush);
        EXPECT_EQ(all[i].frg, 0);
        EXPECT_EQ(all[i].sn, i);
        EXPECT_EQ(all[i].data.size(), sizes[i]);
    }
}

TEST(KcpEngine, FaultySegmentStopsTheDatagramKeepingWhatCameBefore) {
    struct Case {
        std::string name;
        std::function<void(Bytes&)> spoil;  // applied to the second of three segments
    };
    // Offsets below count from here: +4 is the cmd and +20 the length. Commands 80 and 85 sit just
    // outside the known range 81 to 84, and cutting at +23 leaves a header one byte short.
    const std::size_t second = 24 + 1;  // first segment: header and one byte
    const std::vector<Case> cases{
        {"wrong conv", [](Bytes& b) { storeLe32(&b[second], 99); }},
        {"unknown cmd", [](Bytes& b) { b[second + 4] = 80; }},
        {"cmd above window tell", [](Bytes& b) { b[second + 4] = 85; }},
        {"length beyond the datagram", [](Bytes& b) { storeLe32(&b[second + 20], 1000); }},
        {"cut short", [](Bytes& b) { b.resize(second + 23); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p(7);
        // The third segment is well formed, which tells stopping apart from skipping: an engine
        // that merely skipped the bad one would also owe an acknowledgement for sn 2.
        Bytes d = encode({push(7, 0, 0, "a"), push(7, 1, 0, "b"), push(7, 2, 0, "c")});
        c.spoil(d);
        p.kcp->input(d, false, 0);
        EXPECT_EQ(asString(p.kcp->recv()), "a");
        EXPECT_FALSE(p.kcp->canRecv());
        EXPECT_EQ(p.kcp->stats().rcvNxt, 1u);
        // Just sn 0 was accepted, so one acknowledgement is owed and sn 1 is still the next
        // expected.
        EXPECT_EQ(p.kcp->stats().pendingAcks, 1u);
    }
}

TEST(KcpEngine, RandomBytesNeverBreakTheEngine) {
    // The fixed seed repeats the same byte sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    Probe p(0x01020304);
    p.kcp->setNoDelay(1, 10, 2, 1);
    for (int i = 0; i < 20000; ++i) {
        Bytes d(rng() % 200);
        for (auto& b : d) b = static_cast<std::uint8_t>(rng());
        // Often a valid prefix so that the deeper paths run too.
        if (d.size() >= 24 && rng() % 2) {
            storeLe32(d.data(), 0x01020304);
            // Picks one of the four known commands, 81 to 84. With the matching conv and a length
            // of 0 to 7, the first segment often gets past the header checks and random sn, una
            // and ts values reach the engine's state.
            d[4] = static_cast<std::uint8_t>(81 + rng() % 4);
            storeLe32(&d[20], static_cast<std::uint32_t>(rng() % 8));
        }
        // The loop counter doubles as the clock, one millisecond per datagram.
        p.kcp->input(d, rng() % 2, static_cast<std::uint32_t>(i));
        // Keeps data of our own queued or in flight, so random acknowledgements and una values
        // have something to act on.
        if (i % 7 == 0) p.kcp->send(asBytes("payload"));
        if (i % 5 == 0) p.kcp->update(static_cast<std::uint32_t>(i));
        while (p.kcp->canRecv()) p.kcp->recv();
        p.sent.clear();
    }
    // Nothing is compared; the test passes by reaching this point without a crash or a hang.
    SUCCEED();
}

// ---------------------------------------------------------------------------------
// Acknowledgement timing

TEST(KcpEngine, AcknowledgementsLeaveAtOnceOrWithTheFlush) {
    struct Case {
        std::string name;
        bool ackNoDelay;
        int pushes;        // pushes in the one incoming datagram
        bool moveUna;      // the datagram also acknowledges our segment in flight
        bool expectAtOnce;
    };
    // KCP MTU 1372 / 24 = 57 acks make an immediate flush.
    const std::vector<Case> cases{
        {"immediate", true, 1, false, true},
        {"delayed", false, 1, false, false},
        {"delayed, 56 piled up", false, 56, false, false},
        {"delayed, 57 piled up", false, 57, false, true},
        {"delayed, send window moved", false, 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p(5);
        // The default receive window of 32 could not take 57 pushes in one datagram.
        p.kcp->setWindows(-1, 128);
        p.kcp->setAckNoDelay(c.ackNoDelay);
        // Starts the flush timer at 0 with the default interval of 100, so the datagram at 5 falls
        // between two periodic flushes.
        p.kcp->update(0);
        // Puts sn 0 in flight, which the case that moves una will acknowledge.
        p.kcp->send(asBytes("mine"));
        p.kcp->flush(0);
        p.take();
        std::vector<Seg> segs;
        // A una of 1 acknowledges everything below sn 1, our segment included, and so moves the
        // send window. A una of 0 acknowledges nothing.
        for (int i = 0; i < c.pushes; ++i) segs.push_back(push(5, static_cast<std::uint32_t>(i), 0, "", c.moveUna ? 1 : 0));
        p.in(segs, 5);
        auto out = p.take();
        std::size_t acks = std::count_if(out.begin(), out.end(), [](const Seg& s) { return s.cmd == kcp::cmdAck; });
        EXPECT_EQ(acks, c.expectAtOnce ? static_cast<std::size_t>(c.pushes) : 0u);
        if (!c.expectAtOnce) {
            p.kcp->update(100);  // the next periodic flush carries them
            out = p.take();
            acks = std::count_if(out.begin(), out.end(), [](const Seg& s) { return s.cmd == kcp::cmdAck; });
            EXPECT_EQ(acks, static_cast<std::size_t>(c.pushes));
        }
    }
}

TEST(KcpEngine, RecoveredInputNeverUpdatesPeerWindowOrRtt) {
    for (bool recovered : {false, true}) {
        SCOPED_TRACE(recovered ? "recovered" : "direct");
        Probe p(3);
        // Without the congestion window both messages leave in one flush, so sn 1 is still in
        // flight after the acknowledgement of sn 0.
        p.kcp->setNoDelay(-1, -1, -1, 1);
        p.kcp->send(asBytes("a"));
        p.kcp->send(asBytes("b"));
        p.kcp->flush(0);
        // Acknowledges sn 0 with a closed window, 80 ms later.
        p.in({ack(3, 0, 0, 0, 0)}, 80, recovered);
        auto s = p.kcp->stats();
        // The acknowledgement carries una 0, so sndUna moves through its sn alone: sn 0 is removed
        // and sn 1 becomes the oldest in flight.
        EXPECT_EQ(s.sndUna, 1u) << "acknowledgements count either way";
        // Recovered input leaves the starting values in place: a peer window of 32, an RTO of 200
        // and no smoothed round trip. Direct input takes the closed window and the 80 ms sample.
        EXPECT_EQ(s.rmtWnd, recovered ? 32u : 0u);
        EXPECT_EQ(s.rto, recovered ? 200u : 240u);  // 80 + 4 * 40
        EXPECT_EQ(s.srtt, recovered ? 0u : 80u);
    }
}

// ---------------------------------------------------------------------------------
// RTO

TEST(KcpEngine, RtoIsSmoothedRttPlusVarianceTermWithinBounds) {
    // The first sample sets srtt to the rtt and var to half of it. Later ones use whole-number
    // arithmetic: for 100 then 300, var = (3*50 + 200)/4 = 87 and srtt = (7*100 + 300)/8 = 125.
    // The RTO is srtt plus the larger of 4*var and the interval, then held between the minimum and
    // 60000. For 50000 that is 50000 + 4*25000 = 150000, cut to 60000.
    struct Case {
        std::string name;
        int nodelay, interval;
        std::vector<std::uint32_t> rtts;
        std::uint32_t rto;
    };
    const std::vector<Case> cases{
        {"first sample 80: 80 + 4*40", 0, 10, {80}, 240},
        {"second equal sample: var 30", 0, 10, {80, 80}, 80 + 120},
        {"variance below interval", 0, 100, {80, 80, 80, 80, 80, 80, 80, 80}, 180},
        {"zero rtt, nodelay 0: min 100", 0, 40, {0, 0}, 100},
        {"zero rtt, nodelay 1: min 30", 1, 10, {0, 0}, 30},
        {"zero rtt, interval above min", 1, 50, {0}, 50},
        {"rising rtt: srtt 125, var 87", 0, 10, {100, 300}, 125 + 4 * 87},
        {"huge rtt: max 60000", 0, 10, {50000}, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p(1);
        p.kcp->setNoDelay(c.nodelay, c.interval, 0, 1);
        p.kcp->setWindows(64, -1);
        std::uint32_t now = 0;
        // One segment is in flight per round, so the sn equals the round number and each
        // acknowledgement gives one clean sample.
        for (std::size_t i = 0; i < c.rtts.size(); ++i) {
            p.kcp->send(asBytes("m"));
            p.kcp->flush(now);
            std::uint32_t sentAt = now;
            now += c.rtts[i];
            // Echoes the send time while the clock has moved on by rtts[i], so the engine measures
            // exactly that round trip.
            p.in({ack(1, static_cast<std::uint32_t>(i), sentAt)}, now);
        }
        EXPECT_EQ(p.kcp->stats().rto, c.rto);
    }
}

// Transmission times of sn 0 on a link that loses everything, driven at check().
std::vector<std::uint32_t> transmissionTimes(int nodelay, std::uint32_t until, int interval = 10) {
    Probe p(1);
    p.kcp->setNoDelay(nodelay, interval, 0, 0);
    p.kcp->send(asBytes("lost"));
    std::vector<std::uint32_t> times;
    std::uint32_t now = 0;
    while (now <= until) {
        p.kcp->update(now);
        for (const auto& s : p.take())
            if (s.cmd == kcp::cmdPush) times.push_back(now);
        std::uint32_t next = p.kcp->check(now);
        // Advances by at least 1 ms even when check() says something is due now, so the loop
        // cannot stand still.
        now = std::max(next, now + 1);
    }
    return times;
}

// Gives the waits between neighbouring times, one fewer than the times; none or one time gives an
// empty list.
std::vector<std::uint32_t> gaps(const std::vector<std::uint32_t>& times) {
    std::vector<std::uint32_t> g;
    for (std::size_t i = 1; i < times.size(); ++i) g.push_back(times[i] - times[i - 1]);
    return g;
}

TEST(KcpEngine, TimeoutBacksOffByWholeOrHalfRto) {
    // Sent at 0, 200, 600, 1200 and 2000: each wait is one RTO of 200 longer than the last. The
    // next would fall at 3000, past the limit.
    auto whole = gaps(transmissionTimes(0, 2100));
    EXPECT_EQ(whole, (std::vector<std::uint32_t>{200, 400, 600, 800}));
    // With nodelay 1 the wait grows by half an RTO, 100, so the sends are at 0, 200, 500, 900 and
    // 1400.
    auto half = gaps(transmissionTimes(1, 1500));
    EXPECT_EQ(half, (std::vector<std::uint32_t>{200, 300, 400, 500}));
    // Without acks it never gives up, and the wait stops growing at 60000.
    auto longRun = gaps(transmissionTimes(0, 12 * 3600 * 1000, 5000));
    // Growing by 200 at a time, the wait needs about 300 timeouts to reach 60000, roughly 2.5
    // hours of virtual time, so twelve hours leave ample room for the last two gaps to sit at the
    // ceiling.
    ASSERT_GE(longRun.size(), 5u);
    EXPECT_EQ(longRun.back(), 60000u);
    EXPECT_EQ(longRun[longRun.size() - 2], 60000u);
}

// ---------------------------------------------------------------------------------
// Fast and early retransmission

TEST(KcpEngine, FastRetransmitAfterResendLaterAcksAndNotBefore) {
    // With resend 0 and nothing new to send, the first later acknowledgement already brings sn 0
    // back by early retransmission; with new data it does not come back within five. With resend 2
    // it takes the acknowledgements of sn 1 and sn 2 in both variants.
    struct Case {
        int resend;
        bool newData;  // a new message waits before every ack, so flushes send something new
        int after;     // acks until sn 0 goes again; 0 = not within five
    };
    // Early retransmission needs a flush that sends nothing new; with new data
    // only fast retransmission can repair the gap.
    const std::vector<Case> cases{
        {0, false, 1}, {0, true, 0}, {1, true, 1}, {2, true, 2}, {3, true, 3}, {2, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("resend " + std::to_string(c.resend) + (c.newData ? " with new data" : ""));
        Probe p(9);
        // An interval of 1000 keeps the periodic flush away from the acknowledgements at 11 to 15
        // ms, and the first timeout is not due until 200, so a repeat of sn 0 can come only from
        // the acknowledgements.
        p.kcp->setNoDelay(0, 1000, c.resend, 1);
        p.kcp->update(0);
        for (int i = 0; i < 6; ++i) p.kcp->send(asBytes("m"));
        p.kcp->flush(0);
        ASSERT_EQ(Probe::pushSns(p.take()).size(), 6u);
        // Later segments are acknowledged one datagram at a time; sn 0 stays missing.
        int retransmittedAfter = 0;
        for (std::uint32_t sn = 1; sn <= 5 && retransmittedAfter == 0; ++sn) {
            // Queued before the acknowledgement goes in, so that a flush started by that input
            // finds something new to send.
            if (c.newData) p.kcp->send(asBytes("new"));
            p.in({ack(9, sn, 0)}, 10 + sn);
            auto sns = Probe::pushSns(p.take());
            if (std::find(sns.begin(), sns.end(), 0u) != sns.end()) retransmittedAfter = static_cast<int>(sn);
        }
        EXPECT_EQ(retransmittedAfter, c.after);
    }
}

TEST(KcpEngine, EarlyRetransmissionOnlyWithAFlushThatSendsNothingNew) {
    for (bool newData : {false, true}) {
        SCOPED_TRACE(newData ? "flush sends new data" : "flush sends nothing new");
        Probe p(9);
        // A resend of 3 puts fast retransmission out of reach of the single acknowledgement below.
        p.kcp->setNoDelay(0, 50, 3, 1);
        p.kcp->update(0);
        for (int i = 0; i < 3; ++i) p.kcp->send(asBytes("m"));
        p.kcp->flush(0);
        p.take();
        p.in({ack(9, 2, 0)}, 10);  // one later ack for sn 0 and 1
        EXPECT_TRUE(Probe::pushSns(p.take()).empty());
        if (newData) p.kcp->send(asBytes("new"));
        // The periodic flush at 50 comes well before the 200 ms timeout. The acknowledgement of sn
        // 2 passed over both sn 0 and sn 1, so both go again, unless new data takes sn 3 in this
        // flush.
        p.kcp->update(50);
        auto sns = Probe::pushSns(p.take());
        if (newData)
            EXPECT_EQ(sns, (std::vector<std::uint32_t>{3}));
        else
            EXPECT_EQ(sns, (std::vector<std::uint32_t>{0, 1}));
    }
}

TEST(KcpEngine, AckOfASegmentSentBeforeTheRetransmissionDoesNotCount) {
    Probe p(9);
    // With resend 1, one counting acknowledgement is enough, so each step shows directly whether
    // its acknowledgement counted.
    p.kcp->setNoDelay(0, 1000, 1, 1);
    p.kcp->update(0);
    p.kcp->send(asBytes("a"));
    p.kcp->send(asBytes("b"));
    p.kcp->flush(0);
    p.take();
    p.in({ack(9, 1, 0)}, 5);  // fast retransmission of sn 0 at 5
    EXPECT_EQ(Probe::pushSns(p.take()), (std::vector<std::uint32_t>{0}));
    p.kcp->send(asBytes("c"));
    // Gives sn 2 a send time of 6, later than the retransmission at 5. The comparison is on the
    // echoed ts: 0 is too old to count and 6 is not.
    p.kcp->flush(6);  // sn 2 at 6
    p.take();
    p.in({ack(9, 1, 0)}, 7);  // a duplicate of the old ack: sent before the retransmission
    EXPECT_TRUE(Probe::pushSns(p.take()).empty());
    p.in({ack(9, 2, 6)}, 8);  // sn 2 was sent after it: counts
    EXPECT_EQ(Probe::pushSns(p.take()), (std::vector<std::uint32_t>{0}));
}

// ---------------------------------------------------------------------------------
// Windows and congestion control

TEST(KcpEngine, CongestionWindowStartsAtOneAndOnlyWithNcZero) {
    for (int nc : {0, 1}) {
        SCOPED_TRACE("nc " + std::to_string(nc));
        Probe p(4);
        p.kcp->setNoDelay(0, 100, 0, nc);
        p.kcp->update(0);
        for (int i = 0; i < 40; ++i) p.kcp->send(asBytes("m"));
        p.kcp->flush(0);
        // Of 40 queued messages, a congestion window of 1 lets out one; without it the 32-segment
        // send and peer windows are the limit.
        EXPECT_EQ(Probe::pushSns(p.take()).size(), nc == 0 ? 1u : 32u);
        if (nc == 1) continue;
        // Slow start: the acknowledgement opens the window to 2 and flushes at once.
        p.in({ack(4, 0, 0, 1)}, 10);
        EXPECT_EQ(Probe::pushSns(p.take()), (std::vector<std::uint32_t>{1, 2}));
        EXPECT_EQ(p.kcp->stats().cwnd, 2u);
        // A timeout sets it back to 1.
        p.kcp->update(1000);
        EXPECT_EQ(p.kcp->stats().cwnd, 1u);
        // Half of a window of 2 would be 1, but ssthresh does not go below 2.
        EXPECT_EQ(p.kcp->stats().ssthresh, 2u);
    }
}

TEST(KcpEngine, FastRetransmissionHalvesSsthreshUnderCongestionControl) {
    Probe p(4);
    p.kcp->setNoDelay(0, 1000, 2, 0);
    p.kcp->update(0);
    // Grow cwnd by acknowledging everything in flight, round after round.
    for (int i = 0; i < 2000; ++i) p.kcp->send(asBytes("m"));
    p.kcp->flush(0);
    std::uint32_t now = 0;
    // Each round acknowledges the newest segment and, through una, all before it, so the input
    // opens the window and sends the next batch. The round limit ends the loop if cwnd stops
    // growing, and the assertion below then reports too little in flight.
    for (int round = 0; round < 500 && p.kcp->stats().cwnd < 6; ++round) {
        auto st = p.kcp->stats();
        p.in({ack(4, st.sndNxt - 1, now, st.sndNxt)}, ++now);
    }
    p.take();
    auto before = p.kcp->stats();
    // The oldest segment and two later ones must be in flight for the acknowledgements that follow
    // to skip the first.
    ASSERT_GE(before.sndNxt - before.sndUna, 4u);
    // Two later acks for the oldest segment in flight.
    p.in({ack(4, before.sndUna + 1, now)}, ++now);
    p.in({ack(4, before.sndUna + 2, now)}, ++now);
    auto sns = Probe::pushSns(p.take());
    ASSERT_FALSE(sns.empty());
    EXPECT_EQ(sns.front(), before.sndUna);
    auto after = p.kcp->stats();
    std::uint32_t inFlight = after.sndNxt - after.sndUna;
    // The range from sndUna to sndNxt counts segments already acknowledged beyond the gap. With 6
    // in that range, ssthresh becomes 3 and cwnd 3 + 2 = 5, where the 2 added is the resend
    // setting.
    EXPECT_EQ(after.ssthresh, std::max<std::uint32_t>(inFlight / 2, 2));
    EXPECT_EQ(after.cwnd, after.ssthresh + 2);
}

TEST(KcpEngine, ClosedReceiveWindowStopsTheSenderUntilTheReaderCatchesUp) {
    Probe a(11), b(11);
    for (auto* p : {&a, &b}) {
        p->kcp->setNoDelay(0, 10, 0, 1);
        p->kcp->setAckNoDelay(true);
        p->kcp->setWindows(64, 8);
    }
    std::vector<std::string> got;
    std::uint32_t maxSn = 0;
    // Carries output both ways until neither side has any, for at most ten rounds. Each list is
    // moved out before delivery, because input can make an engine emit again while the loop is
    // running.
    auto shuttle = [&](std::uint32_t now) {
        for (int rounds = 0; rounds < 10 && (!a.sent.empty() || !b.sent.empty()); ++rounds) {
            auto fromA = std::move(a.sent);
            a.sent.clear();
            for (auto& d : fromA) {
                for (auto& s : decode(d))
                    if (s.cmd == kcp::cmdPush) maxSn = std::max(maxSn, s.sn);
                b.kcp->input(d, false, now);
            }
            auto fromB = std::move(b.sent);
            b.sent.clear();
            for (auto& d : fromB) a.kcp->input(d, false, now);
        }
    };
    // b speaks first, so that a knows b's window before it sends.
    b.kcp->send(asBytes("hello"));
    b.kcp->flush(0);
    shuttle(0);
    EXPECT_EQ(asString(a.kcp->recv()), "hello");
    // Without this first exchange, a would still assume a window of 32 and send beyond the 8
    // segments b can hold.
    EXPECT_EQ(a.kcp->stats().rmtWnd, 8u);
    for (int i = 0; i < 30; ++i) a.kcp->send(asBytes(std::to_string(i)));
    std::uint32_t now = 0;
    for (; now < 3000; now += 10) {  // b's reader sleeps
        a.kcp->update(now);
        b.kcp->update(now);
        shuttle(now);
    }
    // Eight unread messages fill b's receive window, so it advertises 0 and a stops after sn 0 to
    // 7 with the rest still queued.
    EXPECT_EQ(b.kcp->stats().rcvReady, 8u);
    EXPECT_EQ(a.kcp->stats().rmtWnd, 0u);
    EXPECT_EQ(maxSn, 7u) << "never more than the peer's window";
    // Time continues from the sleeping phase. Reading frees slots, and the transfer must resume by
    // itself from what the two engines tell each other.
    for (; now < 20000 && got.size() < 30; now += 10) {  // the reader wakes
        while (b.kcp->canRecv()) got.push_back(asString(b.kcp->recv()));
        a.kcp->update(now);
        b.kcp->update(now);
        shuttle(now);
    }
    ASSERT_EQ(got.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(KcpEngine, ZeroPeerWindowIsProbed) {
    Probe p(2);
    p.kcp->setNoDelay(0, 10, 0, 1);
    p.kcp->update(0);
    // Nothing is in flight, so the acknowledgement itself matches no segment; it is there to carry
    // a wnd of 0.
    p.in({ack(2, 0, 0, 0, 0)}, 0);  // the peer's window is closed
    p.kcp->send(asBytes("waiting"));
    bool probed = false;
    for (std::uint32_t now = 10; now < 5000 && !probed; now += 10) {
        p.kcp->update(now);
        for (const auto& s : p.take()) {
            EXPECT_NE(s.cmd, kcp::cmdPush) << "nothing is pushed into a closed window";
            probed = probed || s.cmd == kcp::cmdWindowProbe;
        }
    }
    EXPECT_TRUE(probed);
    // The peer's answer to a probe is a window tell.
    Probe q(2);
    q.in({Seg{2, kcp::cmdWindowProbe, 0, 32, 0, 0, 0, {}}}, 0);
    q.kcp->flush(1);
    auto out = q.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].cmd, kcp::cmdWindowTell);
    EXPECT_EQ(out[0].wnd, 32);
    // and the tell reopens the window: the waiting segment leaves at once.
    p.in({Seg{2, kcp::cmdWindowTell, 0, 32, 0, 0, 0, {}}}, 5000);
    // No update or flush is called here: the input that reopens the window sends the waiting
    // segment itself.
    EXPECT_EQ(Probe::pushSns(p.take()), (std::vector<std::uint32_t>{0}));
}

// ---------------------------------------------------------------------------------
// Whole transfers on a simulated link

// Whole milliseconds of a link's time.
std::uint32_t ms(std::chrono::microseconds t) {
    // Drops any fraction, so 1500 microseconds become 1 ms.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}

// Two engines joined by a seeded lossy link (loss, duplication, delay and
// reordering of its LinkFaults, in whole milliseconds); the time is virtual. Each side writes
// a byte stream as messages (waiting while the send window is full, as a session
// does) and checks what it reads against what the other side wrote.
class SimPair {
public:
    SimPair(const kcpProfile& profile, const LinkFaults& link, std::uint32_t seed, int kcpMtu)
        : link_(link), rng_(seed) {
        for (int i = 0; i < 2; ++i) {
            // The callback keeps `this` and the side's index, so a SimPair must not be moved after
            // construction. Both engines need the same conv, or they would reject each other's
            // segments.
            side_[i].kcp = std::make_unique<KcpEngine>(0xC0FFEE, [this, i](ByteSpan b) { onOutput(i, b); });
            side_[i].kcp->setMtu(kcpMtu);
            applyProfile(*side_[i].kcp, profile);
        }
    }

    // Moves `bytes` in each direction; returns the virtual time it took.
    std::uint32_t transfer(std::size_t bytes, std::uint32_t limitMs) {
        // Call this once per pair: `offset` and `got` carry over and are not reset here.
        for (auto& s : side_) {
            s.toSend.resize(bytes);
            for (auto& b : s.toSend) b = static_cast<std::uint8_t>(rng_());
        }
        while (!done()) {
            if (now_ > limitMs) {
                ADD_FAILURE() << "transfer unfinished at " << now_ << " ms: got " << side_[0].got.size() << " and "
                              << side_[1].got.size() << " of " << bytes;
                return now_;
            }
            step();
        }
        // done() compares sizes only; here each side's bytes are checked against what the other
        // wrote, which catches reordering, duplication and corruption.
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(side_[i].got == side_[1 - i].toSend) << "side " << i;
        return now_;
    }

    std::uint64_t retransmits() const {
        return side_[0].kcp->stats().retransmits + side_[1].kcp->stats().retransmits;
    }

private:
    struct Side {
        std::unique_ptr<KcpEngine> kcp;
        Bytes toSend, got;
        std::size_t offset = 0;
        // The newest sn pushed so far, valid once anySent is set. Together they tell a first
        // transmission from a repeat.
        std::uint32_t highestSn = 0;
        bool anySent = false;
    };
    struct Delivery {
        std::uint32_t at;
        // Breaks ties between datagrams due in the same millisecond by the order they were sent.
        // Without it the queue could swap them, adding reordering the link settings did not ask
        // for.
        std::uint64_t order;
        int to;
        Bytes data;
        // Used through std::greater, which turns the priority queue into one with the earliest
        // delivery on top.
        bool operator>(const Delivery& o) const { return at != o.at ? at > o.at : order > o.order; }
    };

    bool done() const {
        for (const auto& s : side_)
            if (s.got.size() < s.toSend.size()) return false;
        return true;
    }
    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

    // Runs inside the engine's own calls. It checks the buffer first and applies the link's faults
    // afterwards, so datagrams that are then lost are checked too.
    void onOutput(int from, ByteSpan b) {
        Side& s = side_[from];
        EXPECT_LE(b.size(), static_cast<std::size_t>(s.kcp->mtu()));
        auto st = s.kcp->stats();
        // New data is limited by the smallest of our send window, the peer's window and, with nc
        // 0, the congestion window.
        std::uint32_t window = std::min(st.sndWnd, st.rmtWnd);
        if (st.nc == 0) window = std::min(window, st.cwnd);
        for (const auto& seg : decode(b)) {
            EXPECT_EQ(seg.conv, 0xC0FFEEu);
            if (seg.cmd != kcp::cmdPush) continue;
            if (!s.anySent || timeDiff(seg.sn, s.highestSn) > 0) {  // first transmission
                // With sndUna 10 and a window of 4, sn 10 to 13 may go. Repeats are left out,
                // since the window may have shrunk after their first transmission.
                EXPECT_LT(seg.sn - st.sndUna, window) << "segment beyond the send window";
                s.highestSn = seg.sn;
                s.anySent = true;
            }
        }
        if (uniform() < link_.loss) return;
        int copies = uniform() < link_.duplicate ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            // Each copy draws its own delay, so a duplicate can arrive before or after its twin.
            std::uint32_t at = now_ + ms(link_.delay);
            if (uniform() < link_.reorder)
                at += ms(link_.reorderDelay) + static_cast<std::uint32_t>(rng_() % (ms(link_.reorderSpread) + 1));
            // The bytes are copied because delivery happens in a later step, after this callback
            // has returned.
            inFlight_.push(Delivery{at, order_++, 1 - from, Bytes(b.begin(), b.end())});
        }
    }

    // Jumps straight to the next event: the earliest engine deadline or arrival, at most 1000 ms
    // ahead. Due datagrams go in first, then each side writes, reads and runs its timer.
    void step() {
        std::uint32_t next = now_ + 1000;
        for (auto& s : side_) next = std::min(next, s.kcp->check(now_));
        if (!inFlight_.empty()) next = std::min(next, inFlight_.top().at);
        // check() may name a time already past; the clock must not run backwards.
        now_ = std::max(now_, next);
        while (!inFlight_.empty() && timeDiff(now_, inFlight_.top().at) >= 0) {
            // Copied and popped before input, because input can emit output that pushes onto this
            // same queue.
            Delivery d = inFlight_.top();
            inFlight_.pop();
            side_[d.to].kcp->input(d.data, false, now_);
        }
        for (auto& s : side_) {
            // The writer: whole writes while fewer than sndwnd segments wait.
            while (s.offset < s.toSend.size() && s.kcp->waitSnd() < s.kcp->stats().sndWnd) {
                // Draws a length from 1 to what is left, capped at the mss because send refuses
                // anything longer.
                std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(s.kcp->mss()),
                                                      1 + rng_() % (s.toSend.size() - s.offset));
                ASSERT_TRUE(s.kcp->send(ByteSpan(s.toSend).subspan(s.offset, n)));
                s.offset += n;
                s.kcp->flush(now_);  // every write is flushed at once
            }
            while (s.kcp->canRecv()) {
                Bytes m = s.kcp->recv();
                s.got.insert(s.got.end(), m.begin(), m.end());
            }
            if (timeDiff(s.kcp->check(now_), now_) <= 0) s.kcp->update(now_);
            auto st = s.kcp->stats();
            // In-flight data must fit the send window in both congestion modes.
            EXPECT_LE(st.sndNxt - st.sndUna, st.sndWnd);
        }
    }

    LinkFaults link_;
    std::mt19937 rng_;
    Side side_[2];
    std::priority_queue<Delivery, std::vector<Delivery>, std::greater<Delivery>> inFlight_;
    std::uint64_t order_ = 0;
    std::uint32_t now_ = 0;
};

struct TransferCase {
    // A view into the profile table's text, which has to outlive the test cases.
    std::string_view profile;
    double loss;
};

class KcpTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(KcpTransfer, DeliversEverythingInOrderIntact) {
    const auto& c = GetParam();
    auto profile = lookupProfile(c.profile);
    ASSERT_TRUE(profile);
    // Every datagram 20 ms late; a reordered one up to 30 ms more.
    const LinkFaults link{.loss = c.loss,
                          .duplicate = c.loss > 0 ? 0.05 : 0.02,
                          .reorder = 0.2,
                          .delay = std::chrono::milliseconds(20),
                          .reorderDelay = std::chrono::milliseconds(0),
                          .reorderSpread = std::chrono::milliseconds(30)};
    // The seed depends on the loss rate (17, 67 and 217 for 0, 0.05 and 0.20), so each case
    // repeats the same faults on each run.
    SimPair pair(*profile, link, static_cast<std::uint32_t>(c.loss * 1000) + 17, 1364);
    // Moves 512 KiB in each direction, with a limit of 30 minutes of virtual time.
    pair.transfer(512 * 1024, 30 * 60 * 1000);
}

std::vector<TransferCase> transferCases() {
    // Crosses each profile in the table with three loss rates, so a profile added to the table is
    // covered without a change here.
    std::vector<TransferCase> cases;
    for (const auto& named : profileTable())
        for (double loss : {0.0, 0.05, 0.20}) cases.push_back({named.name, loss});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Profiles, KcpTransfer, ::testing::ValuesIn(transferCases()),
                         [](const ::testing::TestParamInfo<TransferCase>& info) {
                             // Gives names such as the profile's followed by _loss5 or _loss20.
                             // GoogleTest needs them unique and made of letters, digits and
                             // underscores, so profile names must keep to that too.
                             return std::string(info.param.profile) + "_loss" +
                                    std::to_string(static_cast<int>(info.param.loss * 100));
                         });

}  // namespace
}  // namespace qel
