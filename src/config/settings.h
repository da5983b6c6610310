// The validated configuration. A Settings record is immutable once built
// (buildSettings); the program's start and its reloads publish one as a whole
// (loadConfig). Only the top of the program reads the published record: each
// session and stream takes one snapshot when it starts and passes what the code
// below needs as values, so a reload never shows it a mix of two records and
// applies to the sessions and streams that start after it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/profile.h"
#include "util/bytes.h"

namespace qel {

// The window every stream announces, and the relay's message size, when the
// configuration leaves them out.
inline constexpr std::int64_t kDefaultStreamWindow = 65536;
inline constexpr int kDefaultMessagePayload = 1500;
// The largest relay payload: with the largest pad and the record's other fields
// the decompressed record stays below 65536 bytes and the sealed message, even
// when compression cannot shrink it, below the 65500-byte frame limit.
inline constexpr int kMaxMessagePayload = 64512;
// Bounds of the other long-link settings.
inline constexpr std::int64_t kMinStreamWindow = 4096;
inline constexpr std::int64_t kMaxStreamWindow = 268435456;
inline constexpr int kMaxKcpWindow = 65535;  // the segment header's window field
inline constexpr int kMinUdpBuffer = 4096;
inline constexpr int kMaxUdpBuffer = 1073741824;

// How sessions size their sending: `adaptive` (the default) paces at the
// measured delivery rate, sends parity as the loss it sees calls for and lets
// windows and socket buffers grow with the link; `fixed` keeps the profile's
// windows, no pacing, every parity shard and the system's socket buffers.
enum class Tuning { adaptive, fixed };

struct Settings {
    std::string mode;
    Bytes tKey;
    Bytes publicKey;
    Bytes privateKey;  // 32-byte seed followed by the 32-byte public key
    std::map<std::string, std::string> dsts;
    bool noPad = false;
    int MTU = 1400;
    int dataShards = 8;
    int parityShards = 4;
    std::string dnsServer = "1.1.1.1:53";
    int dialersCount = 1;
    Bytes remotePublicKey;
    std::vector<std::string> raddr;
    std::string profile = "normal";
    kcpProfile serverProfile = *lookupProfile("normal");
    std::string laddr;
    std::vector<Bytes> clients;
    // Server: transport keys that tKey replaced, still accepted from clients
    // that have not moved to tKey yet (options.previousTKeys); each 32 bytes,
    // none equal to tKey or to another.
    std::vector<Bytes> previousTKeys;
    // Client key to the names it may use; none when no allow list was ever loaded.
    std::optional<std::map<Bytes, std::vector<std::string>>> allowList;

    // Long-link settings, each opt-in: left out, the program behaves (and puts on
    // the wire) exactly what it does without them.
    std::int64_t streamWindow = kDefaultStreamWindow;  // announced by this side's streams
    bool streamWindowGiven = false;                    // options.streamWindow was set (adaptive: the cap)
    int kcpSendWindow = 0;                             // segments; 0: the profile's
    int kcpReceiveWindow = 0;                          // segments; 0: the profile's
    int udpReceiveBuffer = 0;                          // bytes; 0: the operating system's default
    int udpSendBuffer = 0;                             // bytes; 0: the operating system's default
    int messagePayload = kDefaultMessagePayload;       // largest payload of one relay message
    // With adaptive tuning the four window and buffer settings above (when set)
    // are the limits that the adaptive sizes grow to.
    Tuning tuning = Tuning::adaptive;

    // Where the statistics endpoint listens ("127.0.0.1:9464"); empty: no endpoint.
    // Read at start only.
    std::string statsAddr;

    // `profile` with the KCP window overrides of this record applied. With
    // adaptive tuning the receive window is a cap: the session starts at the
    // profile's (no more than the cap) and grows with its streams' windows.
    kcpProfile tuned(kcpProfile profile) const {
        if (kcpSendWindow > 0) profile.sndwnd = kcpSendWindow;
        if (kcpReceiveWindow > 0)
            profile.rcvwnd = tuning == Tuning::fixed ? kcpReceiveWindow : std::min(profile.rcvwnd, kcpReceiveWindow);
        return profile;
    }
};

// The record in force (the defaults before the first load). Never null.
std::shared_ptr<const Settings> currentSettings();
void publishSettings(std::shared_ptr<const Settings> settings);

// Where a session or stream takes its snapshot: the record in force
// (currentSettings) in the program; tests give each end a record of its own.
using SettingsSource = std::function<std::shared_ptr<const Settings>()>;

}  // namespace qel
