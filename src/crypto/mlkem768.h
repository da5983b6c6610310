// ML-KEM-768 (FIPS 203), written on OpenSSL's SHA3-256/SHA3-512/SHAKE128/SHAKE256.
// Decapsulation runs in constant time with respect to secret data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "util/bytes.h"

namespace qel {

inline constexpr std::size_t kMlKemEncapsulationKeySize = 1184;
inline constexpr std::size_t kMlKemDecapsulationKeySize = 2400;
inline constexpr std::size_t kMlKemCiphertextSize = 1088;
inline constexpr std::size_t kMlKemSharedKeySize = 32;

struct MlKemKeyPair {
    std::array<std::uint8_t, kMlKemEncapsulationKeySize> ek;
    std::array<std::uint8_t, kMlKemDecapsulationKeySize> dk;  // wiped on destruction
    ~MlKemKeyPair();
};

using MlKemSharedKey = std::array<std::uint8_t, kMlKemSharedKeySize>;

struct MlKemEncapsulation {
    std::array<std::uint8_t, kMlKemCiphertextSize> ciphertext;
    MlKemSharedKey sharedKey;
};

// Fresh key pair from the operating system's random source.
MlKemKeyPair mlkemGenerateKeyPair();
// Deterministic key generation from d (first 32 bytes) and z (last 32 bytes).
MlKemKeyPair mlkemKeyPairFromSeed(std::span<const std::uint8_t, 64> seed);

// The encapsulation-key check: exactly 1184 bytes and every coefficient below q.
bool mlkemCheckEncapsulationKey(ByteSpan ek);

// None when the key fails the check above.
std::optional<MlKemEncapsulation> mlkemEncapsulate(ByteSpan ek);
std::optional<MlKemEncapsulation> mlkemEncapsulateWith(ByteSpan ek, std::span<const std::uint8_t, 32> m);

// None only for a ciphertext or key of the wrong size, or a decapsulation key
// whose stored hash of its encapsulation key does not match (a damaged key);
// an altered ciphertext gives the implicit-rejection key.
std::optional<MlKemSharedKey> mlkemDecapsulate(ByteSpan dk, ByteSpan ciphertext);

}  // namespace qel
