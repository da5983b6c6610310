#include "transport/kcp_settings.h"

#include "transport/kcp_session.h"

namespace qel {

void setKcpSettings(KcpSession& session, const kcpProfile& profile) {
    session.setNoDelay(profile.nodelay, profile.interval, profile.resend, profile.nc);
    session.setAckNoDelay(profile.ackNoDelay);
    session.setWindows(profile.sndwnd, profile.rcvwnd);
}

}  // namespace qel
