// The session's rules without I/O: two KcpSessionRules wired to each other in
// memory, driven in virtual time (a counter), no sockets, no event loop.
#include "transport/kcp_session_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/errors.h"

namespace qel::detail {
namespace {

using Kind = Attempt::Kind;
using Parts = std::vector<std::span<const std::uint8_t>>;

// A client session and a server session on a link that loses nothing unless told.
class Link {
public:
    explicit Link(bool validated = true) {
        auto cipher = DatagramCipher::create(Bytes(32, 0x5a));
        client = KcpSessionRules::create(7, cipher, 0, 0, false);
        server = KcpSessionRules::create(7, cipher, 0, 0, true);
        if (validated) server->markAuthenticated();
    }

    SessionTime at() const { return SessionTime{base + std::chrono::milliseconds(nowMs)}; }

    // What the socket side does: hands the datagrams `from` queued (within its
    // allowance) to `to` as one receive batch. Returns the bytes handed over.
    std::size_t deliver(KcpSessionRules& from, KcpSessionRules& to) {
        SendQueue& queue = from.sendQueue();
        auto allowance = from.sendAllowance();
        std::size_t bytes = 0;
        to.beginInput();
        while (!queue.empty()) {
            const std::size_t size = queue.frontSize();
            if (allowance && size > *allowance) break;
            Bytes datagram(queue.at(0).begin(), queue.at(0).end());
            if (allowance) {
                *allowance -= size;
                from.countSent(size);
            }
            queue.popFront();
            bytes += size;
            if (drop && drop(datagram)) continue;
            to.countReceived(datagram.size());
            to.inputDatagram(datagram, at());
        }
        const Wakes wakes = to.endInput(at());
        (&to == client.get() ? clientWakes : serverWakes) = wakes;
        return bytes;
    }

    // One millisecond: both flush as due, then each one's datagrams reach the other.
    void step() {
        ++nowMs;
        client->tick(at());
        server->tick(at());
        sentByServer += deliver(*server, *client);
        receivedByServer += deliver(*client, *server);
    }
    // Steps until `done` (asked once per step) holds, for at most limitMs.
    bool runUntil(const std::function<bool()>& done, std::uint32_t limitMs = 10000) {
        for (std::uint32_t i = 0;; ++i) {
            if (done()) return true;
            if (i == limitMs) return false;
            step();
        }
    }

    std::uint32_t nowMs = 1000;
    Clock::time_point base{};
    std::unique_ptr<KcpSessionRules> client, server;
    std::function<bool(const Bytes&)> drop;
    Wakes clientWakes, serverWakes;  // of the last input
    std::uint64_t sentByServer = 0, receivedByServer = 0;
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

Attempt writeAll(KcpSessionRules& rules, const Parts& parts, const SessionTime& t) {
    bool inTurn = false;
    return rules.write(parts, inTurn, t);
}

// Reads one attempt into a buffer of `room` bytes; the bytes read, or none.
std::optional<Bytes> readOnce(KcpSessionRules& rules, std::size_t room, const SessionTime& t,
                              Attempt* result = nullptr) {
    Bytes into(room);
    Attempt a = rules.read(into, t);
    if (result) *result = a;
    if (a.kind != Kind::done || a.ec || a.n == 0) return std::nullopt;
    into.resize(a.n);
    return into;
}

// A last buffer given in parts is cut at MSS as if its parts were joined:
// header | mss | mss | rest, a message taking bytes from several parts.
TEST(KcpSessionRules, ALastBufferInPartsIsCutAsIfJoined) {
    Link link;
    const std::size_t mss = link.client->mss();
    const Bytes header = pattern(8, 1), a = pattern(mss - 3, 2), b = pattern(5, 3), c = pattern(mss + 7, 4);
    bool inTurn = false;
    const Attempt w = link.client->write(Parts{header, a, b, c}, inTurn, link.at(), 1);
    ASSERT_EQ(w.kind, Kind::done);
    EXPECT_EQ(w.n, header.size() + a.size() + b.size() + c.size());
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    joined.insert(joined.end(), c.begin(), c.end());
    const auto at = [&](std::size_t i) { return joined.begin() + static_cast<std::ptrdiff_t>(i); };
    const std::vector<Bytes> expected = {header, Bytes(at(0), at(mss)), Bytes(at(mss), at(2 * mss)),
                                         Bytes(at(2 * mss), joined.end())};
    std::vector<Bytes> got;
    ASSERT_TRUE(link.runUntil([&] {
        while (auto m = readOnce(*link.server, 4 * mss, link.at())) got.push_back(*m);
        return got.size() >= expected.size();
    }));
    EXPECT_EQ(got, expected);
}

TEST(KcpSessionRules, WritesAreCutPerBufferAtMssAndEachReadIsOneMessage) {
    Link link;
    const std::size_t mss = link.client->mss();
    const Bytes a = pattern(mss + 10, 1), b = pattern(5, 2), c = pattern(2 * mss, 3);
    const Attempt w = writeAll(*link.client, Parts{a, b, c}, link.at());
    ASSERT_EQ(w.kind, Kind::done);
    ASSERT_FALSE(w.ec);
    EXPECT_EQ(w.n, a.size() + b.size() + c.size());

    // Each buffer by itself: mss | 10 | 5 | mss | mss, never merged by a read.
    std::vector<Bytes> expected = {Bytes(a.begin(), a.begin() + mss), Bytes(a.begin() + mss, a.end()), b,
                                   Bytes(c.begin(), c.begin() + mss), Bytes(c.begin() + mss, c.end())};
    std::vector<Bytes> got;
    ASSERT_TRUE(link.runUntil([&] {
        while (auto m = readOnce(*link.server, 4 * mss, link.at())) got.push_back(*m);
        return got.size() >= expected.size();
    }));
    EXPECT_EQ(got, expected);

    // A long message read in parts: the rest of it first, then the next message.
    const Bytes d = pattern(mss, 4), e = pattern(3, 5);
    ASSERT_EQ(writeAll(*link.server, Parts{d}, link.at()).n, d.size());
    ASSERT_EQ(writeAll(*link.server, Parts{e}, link.at()).n, e.size());
    ASSERT_TRUE(link.runUntil([&] { return link.client->stats().rcvReady >= 2; }));
    auto first = readOnce(*link.client, 100, link.at());
    auto rest = readOnce(*link.client, 4 * mss, link.at());
    auto next = readOnce(*link.client, 4 * mss, link.at());
    ASSERT_TRUE(first && rest && next);
    EXPECT_EQ(*first, Bytes(d.begin(), d.begin() + 100));
    EXPECT_EQ(*rest, Bytes(d.begin() + 100, d.end()));
    EXPECT_EQ(*next, e);
    Attempt none;
    EXPECT_FALSE(readOnce(*link.client, 10, link.at(), &none));
    EXPECT_EQ(none.kind, Kind::waitData);
}

// Data that arrived is read first, after close and after the deadline alike;
// only then the closed or timeout result.
TEST(KcpSessionRules, ArrivedDataOutlivesCloseAndDeadline) {
    struct Case {
        const char* name;
        std::function<void(Link&)> end;
        Errc after;
    };
    const Case cases[] = {
        {"close", [](Link& l) { EXPECT_FALSE(l.server->close(l.at()).ec); }, Errc::closed},
        {"deadline", [](Link& l) { l.server->setDeadline(l.at().now); }, Errc::timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        const Bytes m1 = pattern(40, 1), m2 = pattern(20, 2);
        ASSERT_EQ(writeAll(*link.client, Parts{m1, m2}, link.at()).n, 60u);
        ASSERT_TRUE(link.runUntil([&] { return link.server->stats().rcvReady == 2; }));
        c.end(link);
        EXPECT_EQ(readOnce(*link.server, 1000, link.at()), m1);
        EXPECT_EQ(readOnce(*link.server, 1000, link.at()), m2);
        Attempt a;
        EXPECT_FALSE(readOnce(*link.server, 1000, link.at(), &a));
        EXPECT_EQ(a.kind, Kind::done);
        EXPECT_EQ(a.ec, make_error_code(c.after));
    }
}

// A read or write past the deadline gives the timeout; a cleared deadline waits again.
TEST(KcpSessionRules, DeadlinePassedTimesOutAndClearedWaitsAgain) {
    struct Case {
        const char* name;
        std::function<Attempt(Link&, bool& inTurn)> attempt;
        Kind waits;
    };
    const Bytes data = pattern(10, 9);
    const Case cases[] = {
        {"read", [](Link& l, bool&) { Bytes into(100); return l.client->read(into, l.at()); }, Kind::waitData},
        {"write into a full window",
         [&data](Link& l, bool& inTurn) { return l.client->write(Parts{data}, inTurn, l.at()); }, Kind::waitWindow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.client->setWindows(1, -1);
        // Fills the window: nothing is delivered, nothing acknowledged.
        ASSERT_EQ(writeAll(*link.client, Parts{data}, link.at()).n, data.size());
        const Wakes woken = link.client->setDeadline(link.at().now + std::chrono::milliseconds(50));
        EXPECT_TRUE(woken.readable && woken.writable && woken.turn);
        bool inTurn = false;
        EXPECT_EQ(c.attempt(link, inTurn).kind, c.waits);
        link.nowMs += 50;
        Attempt late = c.attempt(link, inTurn);
        EXPECT_EQ(late.kind, Kind::done);
        EXPECT_EQ(late.ec, make_error_code(Errc::timeout));
        EXPECT_EQ(late.n, 0u);
        EXPECT_FALSE(inTurn);  // a writer that gave up left its turn
        link.client->setDeadline(std::nullopt);
        EXPECT_EQ(c.attempt(link, inTurn).kind, c.waits);
    }
}

// A writer waits while the send window is full, holding its turn: a second
// writer is told to wait for the turn. Acknowledgements open the window and
// the first write goes through whole; then the turn is free.
TEST(KcpSessionRules, FullWindowHoldsTheWriterAndOneWriterAtATime) {
    Link link;
    link.client->setWindows(2, -1);
    const Bytes a = pattern(30, 1), b = pattern(31, 2), c = pattern(3 * link.client->mss(), 3), d = pattern(4, 4);
    ASSERT_EQ(writeAll(*link.client, Parts{a, b}, link.at()).n, a.size() + b.size());

    bool firstInTurn = false, secondInTurn = false;
    Attempt first = link.client->write(Parts{c}, firstInTurn, link.at());
    EXPECT_EQ(first.kind, Kind::waitWindow);
    EXPECT_TRUE(firstInTurn);
    Attempt second = link.client->write(Parts{d}, secondInTurn, link.at());
    EXPECT_EQ(second.kind, Kind::waitTurn);
    EXPECT_FALSE(secondInTurn);

    // The server acknowledges; the client's input says the window opened.
    bool wokenWritable = false;
    ASSERT_TRUE(link.runUntil([&] {
        wokenWritable = wokenWritable || link.clientWakes.writable;
        return link.client->stats().inFlight + link.client->stats().queued < 2;
    }));
    EXPECT_TRUE(wokenWritable);
    first = link.client->write(Parts{c}, firstInTurn, link.at());
    ASSERT_EQ(first.kind, Kind::done);
    EXPECT_EQ(first.n, c.size());  // whole, beyond the window
    EXPECT_FALSE(firstInTurn);
    EXPECT_TRUE(first.wakes.turn);

    ASSERT_TRUE(link.runUntil([&] {
        second = link.client->write(Parts{d}, secondInTurn, link.at());
        return second.kind == Kind::done;
    }));
    EXPECT_EQ(second.n, d.size());

    std::vector<Bytes> got;
    ASSERT_TRUE(link.runUntil([&] {
        while (auto m = readOnce(*link.server, 4096, link.at())) got.push_back(*m);
        return got.size() >= 6;
    }));
    const std::size_t mss = link.client->mss();
    EXPECT_EQ(got, (std::vector<Bytes>{a, b, Bytes(c.begin(), c.begin() + mss),
                                       Bytes(c.begin() + mss, c.begin() + 2 * mss), Bytes(c.begin() + 2 * mss, c.end()),
                                       d}));
}

// Close flushes what the engine holds (here: the acknowledgement the receiver
// owes) and leaves the written datagrams for a last drain; then writes fail.
TEST(KcpSessionRules, CloseFlushesThenFailsWrites) {
    Link link;
    const Bytes last = pattern(50, 6);
    ASSERT_EQ(writeAll(*link.client, Parts{last}, link.at()).n, last.size());
    const auto closing = link.client->close(link.at());
    EXPECT_FALSE(closing.ec);
    EXPECT_TRUE(closing.drainLast);
    EXPECT_TRUE(closing.wakes.readable && closing.wakes.writable && closing.wakes.turn);
    link.deliver(*link.client, *link.server);  // the socket side's last drain
    EXPECT_EQ(readOnce(*link.server, 1000, link.at()), last);

    // The server owes an acknowledgement (acks wait for its timer's flush); its close sends it.
    EXPECT_GT(link.server->stats().pendingAcks, 0u);
    EXPECT_TRUE(link.server->sendQueue().empty());
    EXPECT_TRUE(link.server->close(link.at()).drainLast);
    EXPECT_FALSE(link.server->sendQueue().empty());
    EXPECT_EQ(link.server->stats().pendingAcks, 0u);

    const Attempt w = writeAll(*link.client, Parts{last}, link.at());
    EXPECT_EQ(w.kind, Kind::done);
    EXPECT_EQ(w.ec, make_error_code(Errc::closed));
    EXPECT_EQ(w.n, 0u);
    const Attempt empty = writeAll(*link.client, Parts{}, link.at());
    EXPECT_EQ(empty.ec, make_error_code(Errc::closed));
    EXPECT_EQ(link.client->close(link.at()).ec, make_error_code(Errc::closed));
}

// Until marked authenticated, a server session sends at most 3x the bytes it
// received, and leaves nothing for a last drain on close.
TEST(KcpSessionRules, UnvalidatedServerSendsAtMostThreeTimesWhatItReceived) {
    for (bool closeEarly : {false, true}) {
        SCOPED_TRACE(closeEarly ? "closed before validation" : "validated later");
        Link link(/*validated=*/false);
        const Bytes hello = pattern(20, 1);
        ASSERT_EQ(writeAll(*link.client, Parts{hello}, link.at()).n, hello.size());
        const Bytes big = pattern(8 * link.server->mss(), 2);
        ASSERT_TRUE(link.runUntil([&] { return link.server->stats().rcvReady == 1; }));
        ASSERT_EQ(writeAll(*link.server, Parts{big}, link.at()).n, big.size());
        for (int i = 0; i < 3000; ++i) {
            link.step();
            ASSERT_LE(link.sentByServer, kUnvalidatedSendFactor * link.receivedByServer);
            ASSERT_LE(link.server->sendQueue().size(), kUnvalidatedHeldDatagrams);
        }
        EXPECT_GT(link.sentByServer, 0u);  // acknowledgements fit
        EXPECT_EQ(link.client->stats().rcvReady, 0u);
        if (closeEarly) {
            const auto closing = link.server->close(link.at());
            EXPECT_FALSE(closing.drainLast);
            EXPECT_TRUE(link.server->sendQueue().empty());
            continue;
        }
        EXPECT_TRUE(link.server->markAuthenticated());
        EXPECT_FALSE(link.server->sendAllowance());
        ASSERT_TRUE(link.runUntil([&] { return link.client->stats().rcvReady == 8; }));
    }
}

// A datagram the session drops for want of room (an unvalidated server's
// held datagrams, or a full send queue) gives its packet back to the pool:
// however many are dropped, the session never holds more packets than it
// queues, plus the one the engine writes into next.
TEST(KcpSessionRules, DroppedDatagramsGiveTheirPacketsBack) {
    struct Case {
        bool validated;
        std::size_t held;
    };
    for (Case c : {Case{false, kUnvalidatedHeldDatagrams}, Case{true, kcpio::sendQueueLimit}}) {
        SCOPED_TRACE(c.validated ? "full send queue" : "unvalidated server");
        Link link(c.validated);
        // The server learns a large window from the client, then writes more
        // messages than it may hold in one flush, and its socket side never drains.
        link.client->setWindows(-1, 4096);
        link.server->setWindows(4096, -1);
        link.server->setNoDelay(1, 10, 0, 1);
        ASSERT_EQ(writeAll(*link.client, Parts{pattern(10, 1)}, link.at()).n, 10u);
        link.deliver(*link.client, *link.server);
        ASSERT_EQ(link.server->stats().rmtWnd, 4096u);
        const std::size_t messages = c.held + 300;
        const Bytes big = pattern(messages * link.server->mss(), 2);
        ASSERT_EQ(writeAll(*link.server, Parts{big}, link.at()).n, big.size());
        for (int i = 0; i < 50; ++i) {
            ++link.nowMs;
            link.server->tick(link.at());
        }
        EXPECT_EQ(link.server->sendQueue().size(), c.held);
        EXPECT_GE(link.server->sendQueueDrops(), messages - c.held);
        EXPECT_LE(link.server->sendQueue().pool().made(), c.held + 1);
    }
}

// Lost datagrams are sent again; messages still arrive whole and in order. The
// retransmissions are counted for the statistics once each, however often the
// counts are taken.
TEST(KcpSessionRules, LossyLinkDeliversEveryMessageInOrder) {
    Link link;
    std::uint32_t n = 0;
    link.drop = [&n](const Bytes&) { return ++n % 3 == 0; };
    std::vector<Bytes> sent;
    for (std::uint8_t i = 0; i < 40; ++i) sent.push_back(pattern(100 + i, i));
    std::size_t next = 0;
    bool inTurn = false;
    std::vector<Bytes> got;
    std::uint64_t retransmissionsTaken = 0;
    ASSERT_TRUE(link.runUntil(
        [&] {
            retransmissionsTaken += link.client->takeCounts().retransmissions;
            while (next < sent.size()) {
                const Attempt w = link.client->write(Parts{sent[next]}, inTurn, link.at());
                if (w.kind != Kind::done) break;
                EXPECT_EQ(w.n, sent[next].size());
                ++next;
            }
            while (auto m = readOnce(*link.server, 4096, link.at())) got.push_back(*m);
            return got.size() == sent.size();
        },
        60000));
    EXPECT_EQ(got, sent);
    retransmissionsTaken += link.client->takeCounts().retransmissions;
    EXPECT_GT(retransmissionsTaken, 0u);
    EXPECT_EQ(retransmissionsTaken, link.client->stats().retransmits);
    EXPECT_EQ(link.client->takeCounts().retransmissions, 0u);
}

}  // namespace
}  // namespace qel::detail
