// ConversationTable: the listener's rules for sorting a received datagram into
// a session, without sockets, sessions of its own, timers or counts. It holds,
// per source address and port, the session in use (live) and, beside it, a new
// conversation that has not passed the session handshake yet (candidate), and
// the sessions not validated yet (half-open) per IP address and in total:
//
//   known address, same conv (or none in the datagram) -> that session
//   known address, other conv: sn 0 -> a new session; it replaces the live one
//                              at once while that one has not passed the
//                              handshake, else it runs beside it as the
//                              candidate (replacing an earlier candidate) and
//                              takes over when it has passed it; any other
//                              sn -> dropped as noSession (a late datagram)
//   new address, no conv -> dropped as noSession
//   new session: only with room in the accept queue and under the half-open
//                caps (in total, per IP address) -> else dropped as limit
//
// A new session is three steps, so that the caller keeps the sessions and the
// accept queue: route() says open (and which session, if any, the caller must
// close first: closing it may free a place in the queue); admit() checks the
// limits against the queue as it is then; add() takes the created session.
//
// Session is anything with `std::uint32_t conv() const` and
// `bool authenticated() const` (true from the moment it passed the handshake,
// before sessionAuthenticated is called); the table holds shared_ptr<Session>.
// Sessions the table hands back to close have left it and its counts already.
// A session counts as half-open from add() until it is validated or leaves the
// table, once.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "transport/datagram_path.h"
#include "util/stats.h"

namespace qel {

struct ConversationLimits {
    std::size_t pending;             // sessions created and not yet accepted
    std::size_t halfOpen;            // sessions not validated yet, in total
    std::size_t halfOpenPerAddress;  // of them, from one IP address
};

template <class Session>
class ConversationTable {
public:
    using Handle = std::shared_ptr<Session>;
    using Endpoint = asio::ip::udp::endpoint;

    // What to do with one datagram.
    struct Route {
        enum Kind { deliver, open, drop };
        Kind kind = drop;
        Handle session;  // deliver: the session it goes to
        Handle close;    // open: the session the new conversation replaces, if any
        std::uint32_t conv = 0;  // open: the new conversation
        stats::DatagramDrop reason = stats::DatagramDrop::noSession;  // drop: why
    };

    explicit ConversationTable(ConversationLimits limits) : limits_(limits) {}

    // A datagram from `from` whose plaintext gave `look`. On open the table has
    // let go of `close` already; the caller closes it, then asks admit().
    Route route(const Endpoint& from, const ConvLookup& look) {
        if (look.kind == ConvLookup::discard) return dropped(stats::DatagramDrop::malformed);
        Route r;
        auto it = slots_.find(from);
        if (it != slots_.end()) {
            Slot& slot = it->second;
            if (look.kind == ConvLookup::none || look.conv == slot.live->conv()) return delivered(slot.live);
            if (slot.candidate && look.conv == slot.candidate->conv()) return delivered(slot.candidate);
            // A late datagram of an older conversation.
            if (look.sn != 0) return dropped(stats::DatagramDrop::noSession);
            // The peer starts a new conversation from the same address. Before the
            // live one passed its handshake, the new one replaces it; after, it
            // runs beside it and takes over only once it has passed its own, so
            // that a replayed first datagram cannot cut a client off.
            if (!slot.live->authenticated()) {
                r.close = std::move(slot.live);
                if (slot.candidate) {
                    slot.live = std::move(slot.candidate);
                    slot.candidate.reset();
                } else {
                    slots_.erase(it);
                }
                leaveHalfOpen(from, *r.close);
            } else if (slot.candidate) {
                r.close = std::move(slot.candidate);
                slot.candidate.reset();
                leaveHalfOpen(from, *r.close);
            }
        }
        if (look.kind != ConvLookup::found) return dropped(stats::DatagramDrop::noSession);
        r.kind = Route::open;
        r.conv = look.conv;
        return r;
    }

    // After route() said open: nullopt when a session for `from` may be
    // created with `pending` sessions in the accept queue, else why not.
    std::optional<stats::DatagramDrop> admit(const Endpoint& from, std::size_t pending) const {
        if (pending >= limits_.pending || halfOpenTotal_ >= limits_.halfOpen) return stats::DatagramDrop::limit;
        auto it = halfOpen_.find(from.address());
        if (it != halfOpen_.end() && it->second >= limits_.halfOpenPerAddress) return stats::DatagramDrop::limit;
        return std::nullopt;
    }

    // The session created for `from` after admit(): the live one of a new
    // address, else the candidate beside the live one. Counted half-open.
    void add(const Endpoint& from, Handle session) {
        ++halfOpen_[from.address()];
        ++halfOpenTotal_;
        auto it = slots_.find(from);
        if (it == slots_.end())
            slots_.emplace(from, Slot{std::move(session), nullptr});
        else
            it->second.candidate = std::move(session);
    }

    // The session closed itself: it leaves the table; a candidate beside a
    // closed live session takes its place.
    void sessionClosed(const Endpoint& from, const Session* session) {
        auto it = slots_.find(from);
        if (it == slots_.end()) return;
        Slot& slot = it->second;
        if (slot.candidate.get() == session) {
            leaveHalfOpen(from, *slot.candidate);
            slot.candidate.reset();
        } else if (slot.live.get() == session) {
            leaveHalfOpen(from, *slot.live);
            if (slot.candidate) {
                slot.live = std::move(slot.candidate);
                slot.candidate.reset();
            } else {
                slots_.erase(it);
            }
        }
    }

    // The session passed the handshake: it is no longer half-open, and a
    // candidate takes over its address. Returns the live session it replaced,
    // for the caller to close (null when none).
    Handle sessionAuthenticated(const Endpoint& from, const Session* session) {
        auto it = slots_.find(from);
        if (it == slots_.end()) return nullptr;
        Slot& slot = it->second;
        if (slot.live.get() == session) {
            leaveHalfOpen(from, *slot.live, true);
        } else if (slot.candidate.get() == session) {
            leaveHalfOpen(from, *slot.candidate, true);
            Handle old = std::move(slot.live);
            slot.live = std::move(slot.candidate);
            slot.candidate.reset();
            leaveHalfOpen(from, *old);
            return old;
        }
        return nullptr;
    }

    // Empties the table; returns its sessions in address order, each live one
    // before its candidate.
    std::vector<Handle> clear() {
        std::vector<Handle> all;
        forEach([&](const Handle& s) { all.push_back(s); });
        slots_.clear();
        halfOpen_.clear();
        halfOpenTotal_ = 0;
        return all;
    }

    // Calls f(const Handle&) for every session, in the order of clear().
    template <class F>
    void forEach(F&& f) const {
        for (const auto& [from, slot] : slots_) {
            f(slot.live);
            if (slot.candidate) f(slot.candidate);
        }
    }

    // The session in use for `from`; null when none.
    const Session* liveAt(const Endpoint& from) const {
        auto it = slots_.find(from);
        return it == slots_.end() ? nullptr : it->second.live.get();
    }

    std::size_t sessionCount() const {
        std::size_t n = 0;
        for (const auto& [from, slot] : slots_) n += slot.candidate ? 2 : 1;
        return n;
    }
    std::size_t halfOpenCount() const { return halfOpenTotal_; }

private:
    struct Slot {
        Handle live;
        Handle candidate;
    };

    static Route delivered(const Handle& s) {
        Route r;
        r.kind = Route::deliver;
        r.session = s;
        return r;
    }
    static Route dropped(stats::DatagramDrop reason) {
        Route r;
        r.reason = reason;
        return r;
    }

    // A session that counted as half-open no longer does (validated or gone).
    void leaveHalfOpen(const Endpoint& from, const Session& session, bool validated = false) {
        if (session.authenticated() && !validated) return;  // counted out when it was validated
        auto it = halfOpen_.find(from.address());
        if (it == halfOpen_.end() || it->second == 0) return;
        if (--it->second == 0) halfOpen_.erase(it);
        --halfOpenTotal_;
    }

    ConversationLimits limits_;
    std::map<Endpoint, Slot> slots_;
    std::map<asio::ip::address, std::size_t> halfOpen_;
    std::size_t halfOpenTotal_ = 0;
};

}  // namespace qel
