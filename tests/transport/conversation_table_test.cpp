// The listener's rules for sorting datagrams into sessions (ConversationTable),
// with plain fake sessions: no socket, no event loop.
#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/conversation_table.h"
#include "transport/kcp_listener.h"

namespace qel {
namespace {

using asio::ip::udp;
using stats::DatagramDrop;

struct FakeSession {
    std::uint32_t id;
    bool validated = false;
    std::uint32_t conv() const { return id; }
    bool authenticated() const { return validated; }
};
using Table = ConversationTable<FakeSession>;
using Route = Table::Route;
using SessionPtr = std::shared_ptr<FakeSession>;

udp::endpoint peer(int host, unsigned short port) {
    return {asio::ip::make_address_v4("10.0.0." + std::to_string(host)), port};
}
ConvLookup found(std::uint32_t conv, std::uint32_t sn) { return {ConvLookup::found, conv, sn}; }
ConvLookup noConv() { return {ConvLookup::none, 0, 0}; }
ConvLookup discard() { return {ConvLookup::discard, 0, 0}; }

// What the listener does with the table's answers, with fake sessions: the
// sessions it created, the ones it closed, and an accept queue of its own.
struct Listener {
    Table table{ConversationLimits{kAcceptQueueSize, kMaxHalfOpenSessions, kMaxHalfOpenPerAddress}};
    std::size_t pending = 0;  // sessions waiting for accept, as the test sets it
    std::vector<SessionPtr> closed;  // by the listener, in order

    // The session the datagram went to or opened; null when dropped (`drop`).
    SessionPtr receive(const udp::endpoint& from, const ConvLookup& look, DatagramDrop* drop = nullptr) {
        Route r = table.route(from, look);
        if (r.kind == Route::deliver) return r.session;
        if (r.kind == Route::drop) return dropped(r.reason, drop);
        EXPECT_EQ(r.conv, look.conv);
        if (r.close) closed.push_back(r.close);
        if (auto refused = table.admit(from, pending)) return dropped(*refused, drop);
        auto s = std::make_shared<FakeSession>(FakeSession{r.conv});
        table.add(from, s);
        return s;
    }
    // Opens a session; it must open.
    SessionPtr open(const udp::endpoint& from, std::uint32_t conv) {
        SessionPtr s = receive(from, found(conv, 0));
        EXPECT_TRUE(s && s->conv() == conv) << conv;
        return s;
    }
    void validate(const udp::endpoint& from, const SessionPtr& s) {
        s->validated = true;  // as KcpSession marks itself before it tells the listener
        if (auto old = table.sessionAuthenticated(from, s.get())) closed.push_back(old);
    }
    // The session a datagram from `from` with `look` is delivered to; null when none.
    SessionPtr deliveredTo(const udp::endpoint& from, const ConvLookup& look) {
        Route r = table.route(from, look);
        return r.kind == Route::deliver ? r.session : nullptr;
    }

private:
    static SessionPtr dropped(DatagramDrop reason, DatagramDrop* out) {
        if (out) *out = reason;
        return nullptr;
    }
};

// From one start, each datagram alone: A = 10.0.0.1:1000 has validated live
// conv 1 and candidate conv 2; B = 10.0.0.2:1000 has unvalidated live conv 3;
// C = 10.0.0.3:1000 has validated live conv 4 and no candidate.
TEST(ConversationTable, RoutesEachDatagramByAddressAndConversation) {
    const auto A = peer(1, 1000), B = peer(2, 1000), C = peer(3, 1000), New = peer(9, 1000);
    struct Case {
        const char* what;
        udp::endpoint from;
        ConvLookup look;
        Route::Kind kind;
        std::uint32_t session;             // deliver: its conv
        std::optional<std::uint32_t> close;  // open: conv of the session replaced
        DatagramDrop reason;               // drop
        std::size_t sessionsAfter;         // 4 before
        std::size_t halfOpenAfter;         // 2 before (conv 2 and 3)
    };
    const auto none = std::nullopt;
    const auto any = DatagramDrop::count;
    const Case cases[] = {
        {"same conv as the live one", A, found(1, 5), Route::deliver, 1, none, any, 4, 2},
        {"no conv goes to the live one", A, noConv(), Route::deliver, 1, none, any, 4, 2},
        {"the candidate's conv", A, found(2, 9), Route::deliver, 2, none, any, 4, 2},
        {"unvalidated live, same conv", B, found(3, 0), Route::deliver, 3, none, any, 4, 2},
        {"late datagram of another conv", A, found(7, 1), Route::drop, 0, none, DatagramDrop::noSession, 4, 2},
        {"late datagram, unvalidated live", B, found(7, 4), Route::drop, 0, none, DatagramDrop::noSession, 4, 2},
        {"discard from a known address", A, discard(), Route::drop, 0, none, DatagramDrop::malformed, 4, 2},
        {"discard from a new address", New, discard(), Route::drop, 0, none, DatagramDrop::malformed, 4, 2},
        {"no conv from a new address", New, noConv(), Route::drop, 0, none, DatagramDrop::noSession, 4, 2},
        {"new address, sn 0", New, found(8, 0), Route::open, 0, none, any, 4, 2},
        {"new address, any sn", New, found(8, 44), Route::open, 0, none, any, 4, 2},
        {"same IP, other port", peer(1, 1001), found(1, 0), Route::open, 0, none, any, 4, 2},
        {"new conv replaces an unvalidated live one", B, found(8, 0), Route::open, 0, 3u, any, 3, 1},
        {"new conv replaces the candidate", A, found(8, 0), Route::open, 0, 2u, any, 3, 1},
        {"new conv beside a validated live one", C, found(8, 0), Route::open, 0, none, any, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Listener l;
        l.validate(A, l.open(A, 1));
        l.open(A, 2);
        l.open(B, 3);
        l.validate(C, l.open(C, 4));
        ASSERT_EQ(l.table.sessionCount(), 4u);
        ASSERT_EQ(l.table.halfOpenCount(), 2u);
        ASSERT_TRUE(l.closed.empty());

        Route r = l.table.route(c.from, c.look);
        EXPECT_EQ(r.kind, c.kind);
        if (c.kind == Route::deliver) {
            ASSERT_TRUE(r.session);
            EXPECT_EQ(r.session->conv(), c.session);
        }
        if (c.kind == Route::drop) {
            EXPECT_EQ(r.reason, c.reason);
        }
        if (c.kind == Route::open) {
            EXPECT_EQ(r.conv, c.look.conv);
        }
        EXPECT_EQ(r.close ? std::optional<std::uint32_t>(r.close->conv()) : std::nullopt, c.close);
        EXPECT_EQ(l.table.sessionCount(), c.sessionsAfter);
        EXPECT_EQ(l.table.halfOpenCount(), c.halfOpenAfter);
    }
}

TEST(ConversationTable, NewConversationReplacesAnUnvalidatedOneAtOnce) {
    Listener l;
    const auto a = peer(1, 1000);
    SessionPtr first = l.open(a, 1);
    SessionPtr second = l.open(a, 2);
    ASSERT_EQ(l.closed, std::vector<SessionPtr>{first});
    EXPECT_EQ(l.deliveredTo(a, noConv()), second);
    EXPECT_EQ(l.deliveredTo(a, found(1, 3)), nullptr);  // the old conversation is gone
    EXPECT_EQ(l.table.sessionCount(), 1u);
    EXPECT_EQ(l.table.halfOpenCount(), 1u);
    // Closing the replaced session later changes nothing.
    l.table.sessionClosed(a, first.get());
    EXPECT_EQ(l.deliveredTo(a, noConv()), second);
    EXPECT_EQ(l.table.halfOpenCount(), 1u);
}

TEST(ConversationTable, CandidateTakesOverWhenItIsValidated) {
    Listener l;
    const auto a = peer(1, 1000);
    SessionPtr live = l.open(a, 1);
    l.validate(a, live);
    SessionPtr first = l.open(a, 2);
    SessionPtr second = l.open(a, 3);  // replaces the first candidate, not the live one
    ASSERT_EQ(l.closed, std::vector<SessionPtr>{first});
    EXPECT_EQ(l.deliveredTo(a, noConv()), live);
    EXPECT_EQ(l.deliveredTo(a, found(3, 5)), second);
    EXPECT_EQ(l.deliveredTo(a, found(2, 5)), nullptr);
    EXPECT_EQ(l.table.halfOpenCount(), 1u);

    l.validate(a, second);
    EXPECT_EQ(l.closed, (std::vector<SessionPtr>{first, live}));
    EXPECT_EQ(l.deliveredTo(a, noConv()), second);
    EXPECT_EQ(l.table.sessionCount(), 1u);
    EXPECT_EQ(l.table.halfOpenCount(), 0u);
    // The old one closing later changes nothing.
    l.table.sessionClosed(a, live.get());
    EXPECT_EQ(l.closed.size(), 2u);
    EXPECT_EQ(l.deliveredTo(a, noConv()), second);
    EXPECT_EQ(l.table.halfOpenCount(), 0u);
}

TEST(ConversationTable, CandidateTakesOverWhenTheLiveOneCloses) {
    Listener l;
    const auto a = peer(1, 1000);
    SessionPtr live = l.open(a, 1);
    l.validate(a, live);
    SessionPtr candidate = l.open(a, 2);
    l.table.sessionClosed(a, live.get());
    EXPECT_TRUE(l.closed.empty());
    EXPECT_EQ(l.deliveredTo(a, noConv()), candidate);
    EXPECT_EQ(l.table.sessionCount(), 1u);
    EXPECT_EQ(l.table.halfOpenCount(), 1u);  // the candidate's; the live one was counted out when validated
    // Unvalidated now, the promoted session is replaced at once by a new conversation.
    SessionPtr next = l.open(a, 3);
    EXPECT_EQ(l.closed, std::vector<SessionPtr>{candidate});
    EXPECT_EQ(l.deliveredTo(a, noConv()), next);
    EXPECT_EQ(l.table.halfOpenCount(), 1u);
}

TEST(ConversationTable, ClosedSessionsLeaveTheirAddress) {
    Listener l;
    const auto a = peer(1, 1000);
    SessionPtr live = l.open(a, 1);
    l.validate(a, live);
    SessionPtr candidate = l.open(a, 2);
    l.table.sessionClosed(a, candidate.get());
    EXPECT_EQ(l.deliveredTo(a, found(2, 1)), nullptr);
    EXPECT_EQ(l.deliveredTo(a, noConv()), live);
    EXPECT_EQ(l.table.halfOpenCount(), 0u);
    l.table.sessionClosed(a, live.get());
    EXPECT_EQ(l.table.sessionCount(), 0u);
    DatagramDrop why = DatagramDrop::count;
    EXPECT_EQ(l.receive(a, noConv(), &why), nullptr);
    EXPECT_EQ(why, DatagramDrop::noSession);
    // A late datagram of the closed conversation opens a fresh session.
    EXPECT_EQ(l.receive(a, found(1, 7))->conv(), 1u);
    EXPECT_TRUE(l.closed.empty());
}

// Half-open sessions per IP address (any port) and in total, and the accept
// queue; each refusal is a limit drop and changes nothing.
TEST(ConversationTable, NewSessionsAreRefusedOverTheCapsAndTheQueue) {
    struct Case {
        const char* what;
        int hosts;              // fill this many IP addresses, kMaxHalfOpenPerAddress each
        std::size_t pending;    // sessions waiting for accept
        int refusedHost;        // a new session from here is refused
        int admittedHost;       // and from here admitted (0: none is)
    };
    const int perHost = static_cast<int>(kMaxHalfOpenPerAddress);
    const int fullHosts = static_cast<int>(kMaxHalfOpenSessions / kMaxHalfOpenPerAddress);
    const Case cases[] = {
        {"one address at its cap", 1, 0, 1, 2},
        {"all half-open places taken", fullHosts, 0, 1, 0},
        {"all taken, from a new address", fullHosts, 0, fullHosts + 1, 0},
        {"accept queue full", 0, kAcceptQueueSize, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Listener l;
        std::uint32_t conv = 1;
        for (int host = 1; host <= c.hosts; ++host)
            for (int port = 0; port < perHost; ++port) l.open(peer(host, static_cast<unsigned short>(port)), conv++);
        l.pending = c.pending;
        const std::size_t sessions = l.table.sessionCount();
        const std::size_t halfOpen = l.table.halfOpenCount();

        DatagramDrop why = DatagramDrop::count;
        EXPECT_EQ(l.receive(peer(c.refusedHost, 5000), found(conv, 0), &why), nullptr);
        EXPECT_EQ(why, DatagramDrop::limit);
        EXPECT_EQ(l.table.sessionCount(), sessions);
        EXPECT_EQ(l.table.halfOpenCount(), halfOpen);
        if (c.admittedHost) l.open(peer(c.admittedHost, 5000), conv);
    }
    // One place below the queue's size is still room.
    Listener l;
    l.pending = kAcceptQueueSize - 1;
    l.open(peer(1, 1), 1);
}

// A place comes back when a half-open session closes, is replaced or is
// validated, once: a validated session's close does not give another.
TEST(ConversationTable, HalfOpenPlacesComeBackOnce) {
    Listener l;
    const int perHost = static_cast<int>(kMaxHalfOpenPerAddress);
    std::vector<SessionPtr> s;
    for (int port = 0; port < perHost; ++port) s.push_back(l.open(peer(1, static_cast<unsigned short>(port)), 1));
    ASSERT_EQ(l.table.halfOpenCount(), kMaxHalfOpenPerAddress);
    const auto full = [&] {
        DatagramDrop why = DatagramDrop::count;
        return !l.receive(peer(1, 9999), found(99, 0), &why) && why == DatagramDrop::limit;
    };
    ASSERT_TRUE(full());

    l.validate(peer(1, 0), s[0]);                // validated: one place back
    l.table.sessionClosed(peer(1, 0), s[0].get());  // and not a second one on its close
    EXPECT_EQ(l.table.halfOpenCount(), kMaxHalfOpenPerAddress - 1);
    s.push_back(l.open(peer(1, 100), 2));
    EXPECT_TRUE(full());

    l.table.sessionClosed(peer(1, 1), s[1].get());  // closed unvalidated
    l.table.sessionClosed(peer(1, 1), s[1].get());  // told twice
    EXPECT_EQ(l.table.halfOpenCount(), kMaxHalfOpenPerAddress - 1);
    s.push_back(l.open(peer(1, 101), 3));
    EXPECT_TRUE(full());

    l.open(peer(1, 2), 7);  // replaces s[2]: one out, one in
    EXPECT_EQ(l.closed, std::vector<SessionPtr>{s[2]});
    EXPECT_EQ(l.table.halfOpenCount(), kMaxHalfOpenPerAddress);
    EXPECT_TRUE(full());

    // A validated live session with a candidate: the candidate's validation
    // counts it out and closes the live one without counting it out again.
    l.validate(peer(1, 3), s[3]);
    SessionPtr candidate = l.open(peer(1, 3), 8);
    EXPECT_EQ(l.table.halfOpenCount(), kMaxHalfOpenPerAddress);
    l.validate(peer(1, 3), candidate);
    EXPECT_EQ(l.closed.back(), s[3]);
    EXPECT_EQ(l.table.halfOpenCount(), kMaxHalfOpenPerAddress - 1);
}

TEST(ConversationTable, ClearHandsBackEverySessionLiveBeforeCandidate) {
    Listener l;
    SessionPtr b = l.open(peer(2, 1), 1);
    SessionPtr a = l.open(peer(1, 1), 2);
    l.validate(peer(1, 1), a);
    SessionPtr aNext = l.open(peer(1, 1), 3);
    std::vector<SessionPtr> visited;
    l.table.forEach([&](const SessionPtr& s) { visited.push_back(s); });
    const std::vector<SessionPtr> expected{a, aNext, b};
    EXPECT_EQ(visited, expected);
    EXPECT_EQ(l.table.clear(), expected);
    EXPECT_EQ(l.table.sessionCount(), 0u);
    EXPECT_EQ(l.table.halfOpenCount(), 0u);
    EXPECT_EQ(l.deliveredTo(peer(1, 1), noConv()), nullptr);
}

}  // namespace
}  // namespace qel
