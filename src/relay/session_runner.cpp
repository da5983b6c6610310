/*
 * Takes a KCP session from the end of its handshake to its close: tuning first, then the
 * multiplexer, then the caller's serve loop, whose result picks the closing statistic. The budget
 * hook is put into the config before the multiplexer is created from it, as nothing adds it
 * afterwards.
 */
#include "relay/session_runner.h"

#include <algorithm>

#include "transport/kcp_session.h"
#include "transport/kcp_settings.h"
#include "util/stats.h"

namespace qel {

void followBudgetWithReceiveWindow(MuxConfig& config, const std::shared_ptr<KcpSession>& session, int cap) {
    const auto base = static_cast<std::int64_t>(session->stats().rcvWnd);
    const auto mss = static_cast<std::int64_t>(std::max<std::size_t>(session->mss(), 1));
    // The hook holds the session weakly, so it does not keep it alive and a late budget change
    // does nothing.
    config.budgetChanged = [weak = std::weak_ptr<KcpSession>(session), base, baseBudget = config.sessionBudget, mss,
                            cap = std::int64_t{cap}, applied = base](std::int64_t budget) mutable {
        const std::int64_t grown = std::max<std::int64_t>(budget - baseBudget, 0);
        // Growth is rounded up to whole segments: with base 1024, mss 1300 and a budget 1048576
        // bytes larger, 807 segments are added and 1831 are wanted, unless cap is lower.
        const std::int64_t wanted = std::min(cap, base + (grown + mss - 1) / mss);
        // A shrinking budget, or a cap below base, ends here, so the window stays as it is.
        if (wanted <= applied) return;
        auto kcp = weak.lock();
        if (!kcp) return;
        kcp->setWindows(0, static_cast<int>(wanted));
        applied = wanted;
    };
}

asio::awaitable<bool> runSession(std::shared_ptr<KcpSession> session, MuxRole role, MuxConfig config,
                                 std::optional<kcpProfile> tuning, int receiveWindowCap, SessionServe serve) {
    if (tuning) setKcpSettings(*session, *tuning);
    if (config.streamWindowCap > 0 && receiveWindowCap > 0) followBudgetWithReceiveWindow(config, session, receiveWindowCap);
    auto created = MuxSession::create(co_await asio::this_coro::executor, role, session, config);
    if (!created) {
        session->close();
        co_return false;
    }
    std::shared_ptr<MuxSession> mux = std::move(*created);
    stats::add(stats::counters().sessionsOpened);
    // Released last: a reader that sees the session gone also sees how it ended.
    stats::LevelHold current(stats::counters().sessions);
    const ServeEnd served = co_await serve(mux);
    const stats::SessionEnd end = served == ServeEnd::revoked   ? stats::SessionEnd::revoked
                                  : served == ServeEnd::retired ? stats::SessionEnd::retired
                                  : mux->closedIdle()           ? stats::SessionEnd::idle
                                                                : stats::SessionEnd::error;
    stats::add(stats::counters().sessionsClosed, end);
    mux->close();
    session->close();
    co_return true;
}

}  // namespace qel
