// KCP tuning profiles: the seven values that decide how fast a session
// acknowledges, retransmits and sends, and the fixed table of named profiles.
// The table is built into the program and must be identical in client and server.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace qel {

struct kcpProfile {
    int nodelay;      // 1: minimum RTO 30 ms and half backoff; 0: 100 ms and full backoff
    int interval;     // flush period in ms
    int resend;       // fast-retransmit threshold; 0 = off
    int nc;           // 1: congestion control off
    bool ackNoDelay;  // acknowledgements leave right after the datagram is processed
    int sndwnd;       // send window, segments
    int rcvwnd;       // receive window, segments

    bool operator==(const kcpProfile&) const = default;
};

struct NamedProfile {
    std::string_view name;
    kcpProfile profile;
};

// "slow", "slownc", "normal", "nc", "fast", "faster", "turbo", "tcp".
std::span<const NamedProfile> profileTable();

// Exact, case-sensitive lookup; a copy of the record, or none.
std::optional<kcpProfile> lookupProfile(std::string_view name);

}  // namespace qel
