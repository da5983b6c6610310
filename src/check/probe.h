// qel-check --probe: meets every server address of a client file the way the
// client's Dialer does (the same session attempt: KcpSession, "normal" tuning,
// the session handshake), then opens one stream per destination name of the
// file the way the client's relay does, and says step by step where it stops
// and what most likely stopped it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"

namespace qel::check {

// One step at one server address.
struct ProbeStep {
    std::string address;  // "host:port" as tried
    std::string step;     // "datagrams", "server key", "destination ssh", ...
    bool ok = false;
    std::string text;
};

// "probe ADDRESS: STEP: ok: TEXT" (or "error: TEXT").
std::string formatProbeStep(const ProbeStep& step);

struct ProbeLimits {
    // How long a port is watched for the network's "port unreachable" notice
    // after the server answered nothing.
    std::chrono::milliseconds portCheck{1000};
    // How long a stream whose destination name was sent is watched for the
    // server's close: its connection to the destination has 2.5 s.
    std::chrono::milliseconds destinationWait{4000};
};

// Probes every port of every raddr entry of `settings` (a client's: the
// handshake and the streams take its keys, the lookups its DNS server),
// the addresses at once, each one's steps in order. Every step is bounded;
// the steps come back in the order of the addresses.
std::vector<ProbeStep> probeServers(std::shared_ptr<const Settings> settings, ProbeLimits limits = {});

}  // namespace qel::check
