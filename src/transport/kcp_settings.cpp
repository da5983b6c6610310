/*
 * Passes the values of a tuning profile, and the sending mode and buffer sizes of the settings, to
 * a session through its setters, and keeps no state of its own.
 */
#include "transport/kcp_settings.h"

#include "transport/kcp_session.h"

namespace qel {

void setKcpSettings(KcpSession& session, const kcpProfile& profile) {
    session.setNoDelay(profile.nodelay, profile.interval, profile.resend, profile.nc);
    session.setAckNoDelay(profile.ackNoDelay);
    session.setWindows(profile.sndwnd, profile.rcvwnd);
}

void setSendingMode(KcpSession& session, const Settings& settings) {
    const bool adaptive = settings.tuning == Tuning::adaptive;
    // Zero or a negative number counts as not configured, so the cast never turns a negative
    // window into a huge cap.
    const auto cap = settings.kcpSendWindow > 0 ? static_cast<std::uint32_t>(settings.kcpSendWindow)
                                                : kcpimpl::adaptiveSendCap;
    session.setAdaptive(adaptive, cap);
    // Adaptive socket buffers grow up to the configured sizes, or the default cap.
    if (adaptive)
        session.setAdaptiveBuffers({settings.udpReceiveBuffer > 0 ? settings.udpReceiveBuffer : kDefaultAdaptiveBufferCap,
                                    settings.udpSendBuffer > 0 ? settings.udpSendBuffer : kDefaultAdaptiveBufferCap});
}

}  // namespace qel
