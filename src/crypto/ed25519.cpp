/*
 * Wraps libsodium's Ed25519 key generation and detached signatures: each public function
 * initialises the library on demand, and failures come back as none or false, except a failed
 * initialisation, which is fatal.
 */
#include "crypto/ed25519.h"

#include <sodium.h>

#include "util/log.h"

namespace qel {
namespace {

static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeySize);
static_assert(crypto_sign_SECRETKEYBYTES == kEd25519PrivateKeySize);
static_assert(crypto_sign_BYTES == kEd25519SignatureSize);
static_assert(crypto_sign_SEEDBYTES == 32);

void ensureSodium() {
    // The static runs sodium_init once, even when first callers race; it returns 1 if the library
    // was already initialised, hence >= 0.
    static const bool ready = sodium_init() >= 0;
    if (!ready) fatal("cannot initialise the signature library");
}

}  // namespace

std::optional<Ed25519KeyPair> generateEd25519KeyPair() {
    ensureSodium();
    Ed25519KeyPair kp;
    if (crypto_sign_keypair(kp.publicKey.data(), kp.privateKey.data()) != 0) return std::nullopt;
    return kp;
}

std::optional<Ed25519KeyPair> ed25519KeyPairFromSeed(std::span<const std::uint8_t, 32> seed) {
    ensureSodium();
    Ed25519KeyPair kp;
    if (crypto_sign_seed_keypair(kp.publicKey.data(), kp.privateKey.data(), seed.data()) != 0)
        return std::nullopt;
    return kp;
}

bool ed25519Sign(ByteSpan privateKey, ByteSpan message, std::span<std::uint8_t, kEd25519SignatureSize> sig) {
    if (privateKey.size() != kEd25519PrivateKeySize) return false;
    ensureSodium();
    // Signing into a local buffer leaves sig untouched when the library reports failure.
    std::uint8_t out[kEd25519SignatureSize];
    if (crypto_sign_detached(out, nullptr, message.data(), message.size(), privateKey.data()) != 0) return false;
    std::copy(std::begin(out), std::end(out), sig.begin());
    return true;
}

bool ed25519Verify(ByteSpan publicKey, ByteSpan message, ByteSpan signature) {
    // libsodium gets bare pointers and reads 32 key and 64 signature bytes, so a shorter span
    // would be read past its end.
    if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
    ensureSodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), publicKey.data()) == 0;
}

}  // namespace qel
