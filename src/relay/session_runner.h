// What follows the session handshake, the same on both ends of the tunnel.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "config/profile.h"
#include "mux/mux_session.h"

namespace qel {

class KcpSession;

// How a session's own loop ended, as far as the loop knows.
enum class ServeEnd {
    closed,   // the multiplexer closed or failed: idle or an error, as the multiplexer says
    revoked,  // a reload removed the client's key
    retired,  // its stream ids ran out and its last stream has ended
};

// Serves an open multiplexer until it closes or its loop is done with it.
using SessionServe = std::function<asio::awaitable<ServeEnd>(std::shared_ptr<MuxSession>)>;

// Tunes the authenticated `session` to `tuning` (none: it keeps what it has),
// starts its multiplexer and counts an open session while `serve` runs. Then
// counts the session's end (revoked or retired as `serve` says, else idle when
// the keep-alive ended it, an error otherwise) and closes the multiplexer and the session, in
// that order. False, with the session closed, when the multiplexer cannot start.
// With self-sizing windows (`config.streamWindowCap`) and a `receiveWindowCap`,
// the session's KCP receive window follows the multiplexer's budget up to it.
asio::awaitable<bool> runSession(std::shared_ptr<KcpSession> session, MuxRole role, MuxConfig config,
                                 std::optional<kcpProfile> tuning, int receiveWindowCap, SessionServe serve);

// Makes `config.budgetChanged` raise the session's KCP receive window as the
// budget grows: from the window in force now, by the budget's growth over
// `config.sessionBudget` in segments, up to `cap`; it never lowers it.
void followBudgetWithReceiveWindow(MuxConfig& config, const std::shared_ptr<KcpSession>& session, int cap);

}  // namespace qel
