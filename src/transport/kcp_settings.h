// Applying a tuning profile to a session.
#pragma once

#include "config/profile.h"
#include "config/settings.h"

namespace qel {

class KcpSession;

// The largest socket buffer adaptive sizing asks for when none is configured.
inline constexpr int kDefaultAdaptiveBufferCap = 16 << 20;

// Timing (nodelay, interval, resend, nc), then immediate acknowledgement, then
// windows. The new values govern the engine from its next step; nothing is sent
// because of them.
void setKcpSettings(KcpSession& session, const kcpProfile& profile);

// The sending mode of `settings.tuning`: adaptive (the send window capped by
// `kcpSendWindow` when set) or the protocol's fixed rules.
void setSendingMode(KcpSession& session, const Settings& settings);

}  // namespace qel
