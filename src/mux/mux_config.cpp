/*
 * Accepts or refuses a settings record, stopping at the first value out of range; sessionBudget is
 * checked before it serves as the upper bound of streamWindow.
 */
#include "mux/mux_config.h"

namespace qel {

std::error_code validateMuxConfig(const MuxConfig& c) {
    const auto refused = std::make_error_code(std::errc::invalid_argument);
    if (c.protocolVersion != 1 && c.protocolVersion != 2) return refused;
    // With keepAlive off both intervals go unchecked, as the driver then starts neither loop that
    // uses them.
    if (c.keepAlive) {
        if (c.pingInterval <= Clock::duration::zero()) return refused;
        if (c.idleTimeout < c.pingInterval) return refused;
    }
    if (c.frameLimit < 1 || c.frameLimit > 65535) return refused;
    if (c.sessionBudget < 1 || c.sessionBudget > 2147483647) return refused;
    if (c.streamWindow < 1 || c.streamWindow > c.sessionBudget) return refused;
    if (c.streamWindowCap != 0 && (c.streamWindowCap < c.streamWindow || c.streamWindowCap > kMuxMaxWindow))
        return refused;
    return {};
}

}  // namespace qel
