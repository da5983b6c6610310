#include "relay/session_runner.h"

#include "transport/kcp_session.h"
#include "transport/kcp_settings.h"
#include "util/stats.h"

namespace qel {

asio::awaitable<bool> runSession(std::shared_ptr<KcpSession> session, MuxRole role, MuxConfig config,
                                 std::optional<kcpProfile> tuning, SessionServe serve) {
    if (tuning) setKcpSettings(*session, *tuning);
    auto created = MuxSession::create(co_await asio::this_coro::executor, role, session, config);
    if (!created) {
        session->close();
        co_return false;
    }
    std::shared_ptr<MuxSession> mux = std::move(*created);
    stats::add(stats::counters().sessionsOpened);
    // Released last: a reader that sees the session gone also sees how it ended.
    stats::LevelHold current(stats::counters().sessions);
    const bool revoked = co_await serve(mux);
    const stats::SessionEnd end = revoked            ? stats::SessionEnd::revoked
                                  : mux->closedIdle() ? stats::SessionEnd::idle
                                                      : stats::SessionEnd::error;
    stats::add(stats::counters().sessionsClosed, end);
    mux->close();
    session->close();
    co_return true;
}

}  // namespace qel
