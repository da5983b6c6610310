// The building blocks of every handshake, each a fixed exchange of framed
// messages in which both ends write their message first and then read the
// peer's (so the two cross on the wire):
//  - qelExchangeNonce: both ends send 16 random bytes and agree on their XOR;
//  - qelAuth: both ends present their Ed25519 public keys, check the peer's key
//    and prove possession of their private key by signing the peer's challenge;
//  - qelHandshakeInto: ML-KEM-768 both ways; the secret is the XOR of the two keys.
// None of them has a role; the caller's key check is the only difference between
// the ends. Every failure is none; only a refused key writes a log line. Every
// message is sealed with the caller's SealParams.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "crypto/aes_gcm.h"
#include "message/packet.h"
#include "message/seal.h"
#include "util/byte_stream.h"
#include "util/bytes.h"

namespace qel {

using MessageNonce = std::array<std::uint8_t, 16>;
using PeerKey = std::array<std::uint8_t, 32>;
using SharedSecret = std::array<std::uint8_t, 32>;

// Decides whether a peer's claimed public key is acceptable.
using KeyCheck = std::function<bool(ByteSpan peerKey)>;

// Compares lengths, then every byte, combining all differences before deciding,
// so that keys of equal length take the same time wherever they differ.
bool keysEqual(ByteSpan a, ByteSpan b);
// The client's check: the key equals `remotePublicKey`.
KeyCheck clientKeyCheck(Bytes remotePublicKey);
// The server's check: the key equals one of `clients`, searched in order up to
// the first match.
KeyCheck serverKeyCheck(std::vector<Bytes> clients);

// One end's part in the authentication, from one settings snapshot.
struct HandshakeKeys {
    SealParams seal;   // signs every message and the peer's challenge
    Bytes publicKey;   // presented to the peer
    KeyCheck keyCheck; // decides on the peer's key
};
// The client's keys (the peer must be remotePublicKey) and the server's (the
// peer must be one of clients).
HandshakeKeys clientHandshakeKeys(const Settings& settings);
HandshakeKeys serverHandshakeKeys(const Settings& settings);

inline constexpr const char* kKeyRefusedLog = "warning: remote public key validation failed";

asio::awaitable<std::optional<MessageNonce>> qelExchangeNonce(ByteStream& stream, const SealParams& seal,
                                                              ByteSpan nonce, seqPair& pair,
                                                              const AeadCipher* cipher,
                                                              std::optional<ByteSpan> verifyKey);

// Presents `publicKey`, checks the peer's with `check` and signs the peer's
// challenge with `privateKey` (the session handshake: those of its
// HandshakeKeys, the private key the one of `seal`).
asio::awaitable<std::optional<PeerKey>> qelAuth(ByteStream& stream, const SealParams& seal, ByteSpan publicKey,
                                                ByteSpan privateKey, KeyCheck check, ByteSpan nonce, seqPair& pair,
                                                const AeadCipher* cipher);

// Both reads use `record` and `buffer` (at least 65500 bytes).
asio::awaitable<std::optional<SharedSecret>> qelHandshakeInto(ByteStream& stream, const SealParams& seal,
                                                              qelPacket& record, std::span<std::uint8_t> buffer,
                                                              ByteSpan nonce, seqPair& pair,
                                                              const AeadCipher* cipher,
                                                              std::optional<ByteSpan> verifyKey);

// How the session and the stream handshakes end: qelHandshakeInto, a cipher keyed
// with its secret, then qelExchangeNonce under that cipher and the same `nonce`,
// with fewer hand-overs to the worker pool than the three calls one after another.
struct AgreedKey {
    CipherPtr cipher;
    MessageNonce nonce;
};
asio::awaitable<std::optional<AgreedKey>> agreeKeyAndNonce(ByteStream& stream, const SealParams& seal,
                                                           qelPacket& record, std::span<std::uint8_t> buffer,
                                                           ByteSpan nonce, seqPair& pair, const AeadCipher* cipher,
                                                           std::optional<ByteSpan> verifyKey);

}  // namespace qel
