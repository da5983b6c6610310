// The session handshake: the first exchange on every new KcpSession, before any
// multiplexer frame. Both ends run, under one 4-second deadline:
//   1. a nonce exchange under initialNonce, no cipher, no verify key -> authNonce;
//   2. authentication under authNonce (the caller's key check; client: the peer
//      must be remotePublicKey, server: one of clients) -> the peer key, verify
//      key of all later messages;
//   3. ML-KEM-768 key agreement under authNonce -> sessionCipher;
//   4. a nonce exchange under authNonce and sessionCipher -> sessionNonce;
//   5. the server sends its profile name under sessionNonce; the client reads it
//      and looks it up in its own profile table.
// The client ends at Seq 7 / Lseq 7, the server at Seq 8 / Lseq 6. The deadline is
// cleared on every way out. Applying the profile, logging a failure and closing
// the session are the caller's.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "config/profile.h"
#include "crypto/aes_gcm.h"
#include "message/handshake.h"
#include "message/packet.h"
#include "util/byte_stream.h"

namespace qel {

// The message nonce of the very first exchange; both ends must build in the same value.
inline constexpr MessageNonce initialNonce = {0x71, 0x65, 0x6c, 0x2d, 0x73, 0x65, 0x73, 0x73,
                                              0x69, 0x6f, 0x6e, 0x2d, 0x76, 0x31, 0x00, 0x01};

inline constexpr std::chrono::seconds kSessionHandshakeTimeout{4};
inline constexpr std::size_t kMinProfileNameSize = 2;
inline constexpr std::size_t kMaxProfileNameSize = 6;

struct SessionAuth {
    PeerKey peerKey{};
    MessageNonce sessionNonce{};
    CipherPtr sessionCipher;
};

struct ClientSessionAuth : SessionAuth {
    std::string profileName;
    kcpProfile profile{};
};

// How far a failed handshake got, for the caller's diagnostics (the server's
// log line about a refused key, qel-check's probe). The peer's messages are
// counted by row: 1 its nonce, 2 its public key, 3 its challenge, 4 its
// signature over this side's challenge, 5 its encapsulation key, 6 its
// ciphertext, 7 its session nonce (8, the profile name, only the client reads).
struct HandshakeFailure {
    int peerRows = 0;                   // the peer's messages accepted, in order
    bool timedOut = false;              // the handshake's deadline passed
    bool keyRefused = false;            // the peer's key failed this side's key check
    std::optional<PeerKey> peerKey;     // the key the peer presented, once it came
    std::optional<std::string> profile; // client: a profile name that came but was refused
};

// `pair` must be zeroed; it carries the sequence numbers of the whole handshake.
// `keys` are this end's (serverHandshakeKeys, clientHandshakeKeys of the
// session's settings snapshot); the server sends `profileName`. On failure,
// `failure` (when given) says how far the handshake got. The arguments must
// outlive the handshake.
asio::awaitable<std::optional<SessionAuth>> authServer(ByteStream& session, seqPair& pair, const HandshakeKeys& keys,
                                                       const std::string& profileName,
                                                       HandshakeFailure* failure = nullptr);
asio::awaitable<std::optional<ClientSessionAuth>> authClient(ByteStream& session, seqPair& pair,
                                                             const HandshakeKeys& keys,
                                                             HandshakeFailure* failure = nullptr);

}  // namespace qel
