// The stream relay: one tunnelled TCP connection over one multiplexed stream.
//
// Where bytes go, on both ends of the tunnel:
//  1. The stream handshake (5 s for all of it): ML-KEM-768 key agreement under
//     the session's nonce and cipher gives the stream's own cipher; a nonce
//     exchange under it gives the stream's nonce.
//  2. The client sends the destination name; the server looks it up in `dsts`,
//     checks the allow list and connects to the address (2.5 s).
//  3. Two copy tasks: every 1500 bytes read from TCP (or fewer, when a read
//     returns fewer; `options.messagePayload` changes the 1500) become one
//     sealed message on the stream; every message
//     read from the stream is written to the TCP connection. Sealing and
//     opening run several messages at once (message/pipeline.h).
//  4. A direction that ends cleanly is passed on and the other one goes on:
//     the end of file from TCP becomes the stream's StreamClose (behind the
//     data before it, MuxStream::closeWrite), the peer's StreamClose becomes
//     a shutdown of the TCP connection for sending. The relay ends when both
//     directions have ended, or at once when either fails (a reset, a
//     message that does not open, the session's loss). Once one side has
//     nothing more to send, a relay that delivers nothing either way for
//     kEndedWriteTimeout while that side's bytes are still on their way ends
//     too, so that a destination (or a peer) that never reads cannot hold
//     the stream; once that direction is over, kHalfClosedTimeout bounds the
//     silence of the other one.
// The relay owns the stream and the TCP connection and closes both on every way
// out, the TCP connection first.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "crypto/aes_gcm.h"
#include "message/handshake.h"
#include "message/packet.h"
#include "message/seal.h"
#include "mux/mux_session.h"

namespace qel {

inline constexpr std::chrono::seconds kStreamHandshakeTimeout{5};
inline constexpr std::chrono::milliseconds kDestinationConnectTimeout{2500};
inline constexpr std::size_t kRelayChunkSize = 1500;
inline constexpr std::size_t kRelayReadChunks = 8;  // chunks one TCP read may take
inline constexpr std::size_t kMaxDestinationNameSize = 16;
// Once one side has nothing more to send, what it sent before is still
// delivered; when nothing is delivered either way for this long, the relay ends.
inline constexpr std::chrono::seconds kEndedWriteTimeout{10};
// Once one direction is over (delivered and passed on), the other one goes on
// (a reply, a download); when nothing is delivered either way for this long,
// the relay ends. A server that takes this long to start its answer to a
// half-closed request is cut off; a transfer that keeps moving is not.
inline constexpr std::chrono::seconds kHalfClosedTimeout{60};
// The session budget is at least this many stream windows, so that one stream
// with a full window never pauses its session.
inline constexpr std::int64_t kBudgetWindows = 4;

// Self-sizing windows (adaptive tuning), when the configuration leaves their
// caps open: a stream's window grows to at most 16 MiB (1 Gbit/s at 130 ms
// for one stream), and a session's KCP receive window to at most 16384
// segments (about 21 MiB: one stream at the cap beside the base budget).
inline constexpr std::int64_t kDefaultStreamWindowCap = std::int64_t{16} << 20;
inline constexpr int kDefaultKcpReceiveWindowCap = 16384;

// The multiplexer settings of a new session: the fixed values, with this side's
// stream window and a budget that grows with it. With adaptive tuning the
// windows start at 64 KiB (options.streamWindow, when less) and grow up to
// options.streamWindow, when it is set, else kDefaultStreamWindowCap.
struct Settings;
MuxConfig muxConfigFor(const Settings& settings);
// The most a session's KCP receive window grows to as its streams' windows
// grow: options.kcpReceiveWindow, when set, else kDefaultKcpReceiveWindowCap;
// 0 with fixed tuning (the profile's window stays).
int kcpReceiveWindowCapFor(const Settings& settings);

// What a relay takes from the settings, passed in by the session that starts
// its stream: the session's SealParams (the key its peer authenticated), and
// from the settings in force when the stream starts the message size and, on
// the server, the destinations, the allow list and the DNS server that serve
// the request.
struct RelaySettings {
    SealParams seal;
    std::size_t messagePayload = kRelayChunkSize;  // options.messagePayload
    // Server: the snapshot whose dsts, allowList and dnsServer serve the
    // client's request; the client's relay does not use it.
    std::shared_ptr<const Settings> snapshot;
};
RelaySettings relaySettingsFor(SealParams seal, std::shared_ptr<const Settings> snapshot);

// Client: `conn` is the accepted local connection and `dst` its destination name.
// Server: both none; the destination comes from the client.
// `verifyKey` is the peer's public key as the session handshake authenticated it.
struct RelayOptions {
    // Released once the stream handshake and the destination request are over
    // (the caller counts handshakes in flight with it).
    std::shared_ptr<void> handshakeHold;
    Clock::duration endedWriteTimeout = kEndedWriteTimeout;
    Clock::duration halfClosedTimeout = kHalfClosedTimeout;
};
asio::awaitable<void> qelMirror(std::shared_ptr<MuxStream> stream, std::optional<asio::ip::tcp::socket> conn,
                                MessageNonce sessionNonce, seqPair pair, CipherPtr sessionCipher,
                                std::optional<std::string> dst, PeerKey verifyKey, RelaySettings settings,
                                RelayOptions options = {});

// The server's destination check, against one settings snapshot: the address for
// `name`, or why the stream is refused (the name is unknown, or the client's
// allow-list entry does not list it).
enum class DestinationRefusal { notInDsts, notAllowed };
std::expected<std::string, DestinationRefusal> checkDestination(const Settings& settings, const std::string& name,
                                                                const PeerKey& client);
// The same, the address or none.
std::optional<std::string> destinationFor(const Settings& settings, const std::string& name, const PeerKey& client);

}  // namespace qel
