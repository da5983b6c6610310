// The multiplexer's settings and fixed values. Both ends run with the same
// MuxConfig; a default-constructed record holds the fixed values that the
// tunnel always uses (nothing in the configuration file changes them). Tests
// shorten the keep-alive intervals through the same record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include "mux/mux_credit.h"
#include "util/deadline.h"

namespace qel {

struct MuxConfig {
    int protocolVersion = 2;                                  // written into, and required in, every header
    bool keepAlive = true;                                    // NoOp pings and the idle check
    Clock::duration pingInterval = std::chrono::seconds(5);   // period of NoOp frames
    Clock::duration idleTimeout = std::chrono::seconds(20);   // period of the liveness check
    std::int64_t frameLimit = 65500;                          // largest StreamData payload this side sends
    std::int64_t sessionBudget = 4194304;                     // unread stream data (with its bookkeeping) buffered before reading pauses
    std::int64_t streamWindow = 65536;                        // window announced in WindowUpdate frames

    // Self-sizing windows, off while streamWindowCap is 0 (every stream then
    // announces exactly streamWindow). On, a stream starts at streamWindow and
    // doubles the window it announces, up to streamWindowCap, while its reader
    // keeps up and the window is what holds the sender back; it never
    // announces less than before. The growth is credit taken from `credit`
    // (the process-wide pool when null), added to the session budget, and given
    // back when the stream ends; `budgetChanged` hears the session budget
    // (sessionBudget plus the credit its streams hold) after every change.
    std::int64_t streamWindowCap = 0;
    std::shared_ptr<MuxCreditPool> credit;
    std::function<void(std::int64_t budget)> budgetChanged;
};

// Refuses a record (std::errc::invalid_argument) unless: protocolVersion is 1
// or 2; with keepAlive on, pingInterval > 0 and idleTimeout >= pingInterval;
// frameLimit in 1..65535; sessionBudget in 1..2147483647; streamWindow in
// 1..sessionBudget; streamWindowCap 0 or in streamWindow..kMuxMaxWindow.
std::error_code validateMuxConfig(const MuxConfig& config);

// Fixed values of the protocol.
inline constexpr std::uint32_t kMuxInitialPeerWindow = 262144;  // peer's window before its first report
// Adaptive windows: half a window read within this many round trips (by a
// reader that keeps up) means the window held the sender back: it doubles.
inline constexpr int kWindowGrowthRoundTrips = 2;
// The largest window a stream grows to: a window is read as a signed 32-bit
// number, and growth doubles it.
inline constexpr std::int64_t kMuxMaxWindow = std::int64_t{1} << 30;
inline constexpr std::size_t kMuxAcceptQueueLimit = 1024;       // streams opened by the peer, not yet accepted
inline constexpr std::size_t kMuxRotationLimit = 1024;          // frames waiting in the writer's rotation
inline constexpr std::size_t kMuxEntryLimit = 1024;             // frames waiting to enter the rotation
// What one queued chunk of received data costs the session budget beyond its
// capacity (allocation and bookkeeping), and the payloads small enough to join
// the stream's last chunk instead of taking one of their own, in chunks of
// kMuxSmallChunk bytes: one-byte frames cost about what their bytes do.
inline constexpr std::size_t kMuxChunkOverhead = 64;
inline constexpr std::size_t kMuxSmallPayload = 256;
inline constexpr std::size_t kMuxSmallChunk = 1024;
inline constexpr auto kMuxOpenCloseTimeout = std::chrono::seconds(30);  // StreamOpen written within

}  // namespace qel
