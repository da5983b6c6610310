// Ed25519 (RFC 8032, pure mode). Private keys are 64 bytes: seed then public key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "util/bytes.h"

namespace qel {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
    std::array<std::uint8_t, kEd25519PublicKeySize> publicKey;
    std::array<std::uint8_t, kEd25519PrivateKeySize> privateKey;
};

// From the operating system's random source; none when the generator fails.
std::optional<Ed25519KeyPair> generateEd25519KeyPair();
// The key pair that a 32-byte seed determines (RFC 8032 key derivation).
std::optional<Ed25519KeyPair> ed25519KeyPairFromSeed(std::span<const std::uint8_t, 32> seed);
// privateKey must be 64 bytes; returns false (and leaves sig untouched) otherwise.
bool ed25519Sign(ByteSpan privateKey, ByteSpan message, std::span<std::uint8_t, kEd25519SignatureSize> sig);
// False for a public key or signature of the wrong size.
bool ed25519Verify(ByteSpan publicKey, ByteSpan message, ByteSpan signature);

}  // namespace qel
