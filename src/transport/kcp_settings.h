// Applying a tuning profile to a session.
#pragma once

#include "config/profile.h"

namespace qel {

class KcpSession;

// Timing (nodelay, interval, resend, nc), then immediate acknowledgement, then
// windows. The new values govern the engine from its next step; nothing is sent
// because of them.
void setKcpSettings(KcpSession& session, const kcpProfile& profile);

}  // namespace qel
