// Adaptive sending over a bottleneck, in virtual time: the paced, rate-based
// sender fills the link, keeps its queue short, holds its rate under random
// loss, backs off when the link narrows, shares a bottleneck fairly, sends
// parity only as loss calls for it, repairs a lost tail without waiting for
// its timeout, and sleeps when it has nothing to do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "link_sim.h"

namespace qel::detail::sim {
namespace {

using std::chrono::milliseconds;

// 50 Mbit/s with 50 ms of queue, 20 ms each way.
LinkFaults bottleneck50(double loss = 0) {
    return LinkFaults{.loss = loss, .delay = milliseconds(20), .rate = mbit(50), .queueBytes = mbit(50) / 20};
}
LinkFaults returnPath(double loss = 0) { return LinkFaults{.loss = loss, .delay = milliseconds(20)}; }
// 10 Mbit/s with 50 ms of queue, `delay` each way; a sparse flow (the test writes).
LinkFaults tenMbit(milliseconds delay) {
    return LinkFaults{.delay = delay, .rate = mbit(10), .queueBytes = mbit(10) / 20};
}
FlowOptions sparseFlow() {
    FlowOptions sparse;
    sparse.bulk = false;
    return sparse;
}

TEST(RateControl, FillsTheLinkWithAShortQueueAndHoldsItUnderRandomLoss) {
    for (const double loss : {0.0, 0.01, 0.05}) {
        SCOPED_TRACE(loss);
        LinkSim sim(bottleneck50(loss), returnPath(loss), 7);
        auto& flow = sim.addFlow({});
        sim.run(12 * kSecond);
        // Datagrams keep the link busy, and most of what they carry is new data.
        EXPECT_GE(sim.wireShare(4 * kSecond, 12 * kSecond), 0.9);
        const double payload = LinkSim::rate(flow, 4 * kSecond, 12 * kSecond) / static_cast<double>(mbit(50));
        EXPECT_GE(payload, 0.9 - 3 * loss);
        // The queue it keeps: at most 20 ms for nearly every datagram (the
        // queue could hold 50).
        EXPECT_LE(sim.queueDelayPercentile(0.95, 4 * kSecond), 20 * kMs);
        // Wire bytes per delivered byte: headers, parity and repairs.
        const double wire = static_cast<double>(sim.forwardWireBytes()) / static_cast<double>(flow.delivered);
        EXPECT_LE(wire, 1.1 + 3 * loss) << "wire per delivered byte";
    }
}

TEST(RateControl, FixedSendingFillsTheQueueWhereAdaptiveDoesNot) {
    // The same link under the protocol's fixed rules ("fast": no congestion
    // window) with a send window large enough to overrun the queue.
    LinkSim sim(bottleneck50(), returnPath(), 3);
    FlowOptions fixed;
    fixed.adaptive = false;
    fixed.profile = *lookupProfile("fast");
    fixed.profile.sndwnd = fixed.profile.rcvwnd = 2048;
    sim.addFlow(fixed);
    sim.run(8 * kSecond);
    EXPECT_GT(sim.queueDelayPercentile(0.5, 2 * kSecond), 30 * kMs);
    EXPECT_GT(sim.forwardBottleneck().dropped(), 0u);
}

TEST(RateControl, BacksOffWhenTheLinkNarrows) {
    LinkSim sim(bottleneck50(), returnPath(), 11);
    auto& flow = sim.addFlow({});
    sim.run(6 * kSecond);
    // The link falls to 10 Mbit/s with a queue of 20 ms.
    sim.setForwardShape(BottleneckShape{mbit(10), static_cast<std::size_t>(mbit(10) / 50)});
    sim.run(9 * kSecond);
    const std::uint64_t droppedSettling = sim.forwardBottleneck().dropped();
    sim.run(20 * kSecond);
    const std::uint64_t dropped = sim.forwardBottleneck().dropped() - droppedSettling;
    const double share = LinkSim::rate(flow, 10 * kSecond, 20 * kSecond) / static_cast<double>(mbit(10));
    EXPECT_GE(share, 0.8);
    // Once it has settled, few datagrams find the queue full.
    const double sent = static_cast<double>(flow.dataDatagrams + flow.parityDatagrams);
    EXPECT_LE(static_cast<double>(dropped), 0.02 * sent);
    EXPECT_LE(sim.queueDelayPercentile(0.95, 10 * kSecond), 20 * kMs);
}

TEST(RateControl, TwoSessionsShareABottleneckFairly) {
    LinkSim sim(bottleneck50(), returnPath(), 5);
    auto& first = sim.addFlow({});
    FlowOptions later;
    later.startUs = 2 * kSecond;
    auto& second = sim.addFlow(later);
    sim.run(30 * kSecond);
    const double a = LinkSim::rate(first, 15 * kSecond, 30 * kSecond);
    const double b = LinkSim::rate(second, 15 * kSecond, 30 * kSecond);
    EXPECT_GE((a + b) / static_cast<double>(mbit(50)), 0.85);
    EXPECT_GE(a / (a + b), 0.35);
    EXPECT_GE(b / (a + b), 0.35);
}

TEST(RateControl, ParityFollowsLoss) {
    struct Case {
        double loss;
        double minParity, maxParity;  // parity datagrams per data datagram
    };
    // A clean link sends parity only for what startup's overshoot lost.
    for (const Case c : {Case{0, 0, 0.01}, Case{0.05, 0.03, 0.12}}) {
        SCOPED_TRACE(c.loss);
        LinkSim sim(bottleneck50(c.loss), returnPath(c.loss), 9);
        auto& flow = sim.addFlow({});
        sim.run(6 * kSecond);
        const double parity = static_cast<double>(flow.parityDatagrams) / static_cast<double>(flow.dataDatagrams);
        EXPECT_GE(parity, c.minParity);
        EXPECT_LE(parity, c.maxParity);
    }
    // The protocol's fixed rules send every parity shard.
    LinkSim sim(bottleneck50(), returnPath(), 9);
    FlowOptions fixed;
    fixed.adaptive = false;
    auto& flow = sim.addFlow(fixed);
    sim.run(4 * kSecond);
    EXPECT_GT(static_cast<double>(flow.parityDatagrams) / static_cast<double>(flow.dataDatagrams), 0.4);
}

// A request and its answer on a long link, the request's one datagram lost:
// the tail probe sends it again about a round trip later, long before the
// timeout would.
TEST(RateControl, ALostTailIsProbedAfterARoundTrip) {
    LinkSim sim(tenMbit(milliseconds(100)), LinkFaults{.delay = milliseconds(100)}, 1);
    auto& flow = sim.addFlow(sparseFlow());
    // A few exchanges give the sender its round trip.
    for (int i = 0; i < 5; ++i) {
        sim.write(flow, 100);
        sim.run(sim.now() + 500 * kMs);
    }
    ASSERT_EQ(flow.delivered, 500u);
    const auto before = flow.sender->stats();
    EXPECT_EQ(before.tailProbes, 0u);

    // The next request's datagram is lost on the way.
    std::uint64_t deliveredAt = 0;
    flow.onRead = [&](LinkSim::Flow& f, std::uint64_t now) {
        if (f.delivered == 600 && deliveredAt == 0) deliveredAt = now;
    };
    const std::uint64_t sentAt = sim.now();
    sim.dropNextForward();
    sim.write(flow, 100);
    sim.run(sim.now() + 2 * kSecond);
    ASSERT_EQ(flow.delivered, 600u);
    const auto after = flow.sender->stats();
    EXPECT_EQ(after.tailProbes, 1u);
    EXPECT_EQ(after.timeouts, before.timeouts);
    // Sent again after about one round trip (200 ms), delivered 100 ms later.
    EXPECT_LT(deliveredAt - sentAt, 350 * kMs);
}

// Requests and answers alone on a lossy path, each written as a frame's
// header and payload: once the sender has seen loss, each goes twice, its
// copy in a datagram of its own, so that a lost datagram costs it no round
// trip; on a clean
// path nothing is sent twice, also when the very first datagram was lost.
TEST(RateControl, LoneSegmentsGoTwiceOnALossyPathOnly) {
    for (const double loss : {0.0, 0.05}) {
        SCOPED_TRACE(loss);
        LinkSim sim(LinkFaults{.loss = loss, .delay = milliseconds(100)}, LinkFaults{.delay = milliseconds(100)}, 3);
        auto& flow = sim.addFlow(sparseFlow());
        // The session's first datagram is lost before any round trip is
        // known (as while the peer's handshake is under way): that says
        // nothing of the path.
        sim.dropNextForward();
        std::uint64_t sentAt = 0;
        int late = 0;  // delivered a round trip or more after the one-way delay
        flow.onRead = [&](LinkSim::Flow&, std::uint64_t now) {
            if (now - sentAt >= 300 * kMs) ++late;
        };
        constexpr int kRequests = 400;
        // The second request leaves before the lost first one is repaired.
        sentAt = sim.now();
        sim.write(flow, 108, 8);
        sim.run(sim.now() + 50 * kMs);
        for (int i = 1; i < kRequests; ++i) {
            sentAt = sim.now();
            sim.write(flow, 108, 8);
            sim.run(sim.now() + 700 * kMs);
        }
        ASSERT_EQ(flow.delivered, 108u * kRequests);
        const auto st = flow.sender->stats();
        if (loss == 0.0) {
            EXPECT_EQ(st.loneCopies, 0u);
            // The receiver saw the second segment before the first's repair:
            // a session's first gap is no loss of the path either.
            EXPECT_EQ(flow.receiver->stats().incomingLoss, 0.0);
            EXPECT_LE(late, 1);  // the first two wait for the first one's repair
        } else {
            // About 20 requests lose a datagram; the first few, before the
            // sender has seen loss, wait for the tail probe (and requests go
            // once until it has seen about two).
            EXPECT_GE(st.loneCopies, kRequests * 3u / 4u);
            EXPECT_LE(late, 6);
        }
        // The statistics take the copies and probes once each.
        const SessionCounts counts = flow.sender->takeCounts();
        EXPECT_EQ(counts.loneCopies, st.loneCopies);
        EXPECT_EQ(counts.tailProbes, st.tailProbes);
        EXPECT_EQ(flow.sender->takeCounts().loneCopies, 0u);
    }
}

// Frames (an 8-byte header, then a payload) written faster than the link
// takes them: adaptive sending puts each frame's header in its payload's
// segment and fills the last queued segment with the next frame, so nearly
// every segment is full. Cut buffer by buffer, each frame took three (the
// header's, a full one and a short one).
TEST(RateControl, FramesWrittenWhileThePacingHoldsThemShareSegments) {
    LinkSim sim(tenMbit(milliseconds(20)), returnPath(), 4);
    auto& flow = sim.addFlow(sparseFlow());
    constexpr std::size_t kFrame = 8 + 1958;  // a relayed message of 1500 bytes, framed
    std::uint64_t framesWritten = 0;
    while (sim.now() < 4 * kSecond) {
        const std::uint64_t before = flow.written;
        sim.write(flow, kFrame, 8);
        if (flow.written > before) ++framesWritten;
        sim.run(sim.now() + kMs);
    }
    sim.run(sim.now() + kSecond);
    ASSERT_GT(framesWritten, 1000u);
    ASSERT_EQ(flow.delivered, flow.written);
    const double segmentsPerFrame = static_cast<double>(flow.reads) / static_cast<double>(framesWritten);
    const double full = static_cast<double>(kFrame) / static_cast<double>(flow.sender->mss());
    EXPECT_LE(segmentsPerFrame, 1.05 * full);
    // Fewer, fuller datagrams for the same bytes: about one and a half per frame.
    EXPECT_LE(static_cast<double>(flow.dataDatagrams) / static_cast<double>(framesWritten), 1.6);
}

// A sender whose repairs wait for its pacing wakes when the pacing allows
// them, not over and over before.
TEST(RateControl, RepairsWaitingForThePacingDoNotSpinTheFlush) {
    const LinkFaults slow{.loss = 0.05, .delay = milliseconds(20), .rate = mbit(2), .queueBytes = mbit(2) / 20};
    LinkSim sim(slow, LinkFaults{.loss = 0.05, .delay = milliseconds(20)}, 6);
    auto& flow = sim.addFlow({});
    sim.run(20 * kSecond);
    ASSERT_GT(flow.dataDatagrams, 1000u);
    // About one flush per datagram sent (2.4 when each wake-up found the
    // repair due and the tokens spent).
    EXPECT_LE(static_cast<double>(flow.senderTicks), 1.5 * static_cast<double>(flow.dataDatagrams));
}

// A long link (200 ms round trips) whose queue lengthens them: losses are
// repaired as they are found, not by timeouts that send whole flights again.
TEST(RateControl, FillsALongLinkWithoutTimingOutItsFlights) {
    for (const double loss : {0.0, 0.01}) {
        SCOPED_TRACE(loss);
        const LinkFaults slow{.loss = loss, .delay = milliseconds(100), .rate = mbit(10), .queueBytes = mbit(10) / 20};
        LinkSim sim(slow, LinkFaults{.loss = loss, .delay = milliseconds(100)}, 8);
        auto& flow = sim.addFlow({});
        sim.run(20 * kSecond);
        EXPECT_GE(LinkSim::rate(flow, 4 * kSecond, 20 * kSecond) / static_cast<double>(mbit(10)), 0.8);
        const auto st = flow.sender->stats();
        EXPECT_LE(static_cast<double>(st.timeouts), 0.02 * static_cast<double>(flow.dataDatagrams));
        // Startup's overshoot of the queue included.
        const double wire = static_cast<double>(sim.forwardWireBytes()) / static_cast<double>(flow.delivered);
        EXPECT_LE(wire, 1.16 + 2 * loss) << "wire per delivered byte";
    }
}

// A connection ends, small exchanges follow (a control channel, keep-alives)
// for many round trips, and a new transfer starts: it goes at about the rate
// the link gave the last one, not from the little the small exchanges showed.
TEST(RateControl, ANewTransferAfterSmallExchangesStartsAtTheLinksRate) {
    const LinkFaults slow{.loss = 0.01, .delay = milliseconds(100), .rate = mbit(10), .queueBytes = mbit(10) / 20};
    LinkSim sim(slow, LinkFaults{.loss = 0.01, .delay = milliseconds(100)}, 4);
    auto& flow = sim.addFlow({});
    sim.run(10 * kSecond);
    flow.bulkLimit = flow.written;
    sim.run(sim.now() + 2 * kSecond);
    // 30 exchanges of 200 bytes, one every 250 ms: more round trips than the
    // bandwidth estimate spans.
    const std::uint64_t roundsBefore = flow.sender->rateControllerForTest().rounds();
    for (int i = 0; i < 30; ++i) {
        sim.write(flow, 200);
        sim.run(sim.now() + 250 * kMs);
    }
    ASSERT_GE(flow.sender->rateControllerForTest().rounds(), roundsBefore + 20);
    flow.bulkLimit = UINT64_MAX;
    const std::uint64_t resumed = sim.now();
    sim.run(resumed + 4 * kSecond);
    const double share = LinkSim::rate(flow, resumed, resumed + 4 * kSecond) / static_cast<double>(mbit(10));
    EXPECT_GE(share, 0.75);
}

TEST(RateControl, AnIdleSessionSleeps) {
    LinkSim sim(bottleneck50(), returnPath(), 2);
    FlowOptions sparse;
    sparse.bulk = false;
    for (bool adaptive : {true, false}) {
        sparse.adaptive = adaptive;
        auto& flow = sim.addFlow(sparse);
        sim.write(flow, 3000);
        sim.run(sim.now() + 1 * kSecond);
        ASSERT_EQ(flow.delivered, 3000u);
        // Everything acknowledged: neither side has anything to time.
        EXPECT_GE(flow.sender->nextTickInMs(sim.at()), static_cast<std::int32_t>(kcpimpl::idleCheckMs) - 1);
        EXPECT_GE(flow.receiver->nextTickInMs(sim.at()), static_cast<std::int32_t>(kcpimpl::idleCheckMs) - 1);
    }
}

}  // namespace
}  // namespace qel::detail::sim
