// The fixed key set, cipher and nonce the message fuzz targets use.
#pragma once

#include <memory>

#include "crypto/aes_gcm.h"
#include "crypto/ed25519.h"
#include "message/seal.h"

namespace qel::fuzz {

struct Fixture {
    Ed25519KeyPair keys;
    CipherPtr cipher;
    Bytes nonce = Bytes(kMessageNonceSize, 0x3C);
};

inline const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture f;
        std::array<std::uint8_t, 32> seed{};
        seed[0] = 1;
        f.keys = *ed25519KeyPairFromSeed(seed);
        f.cipher = newCipher(Bytes(32, 0x5E));
        return f;
    }();
    return f;
}

}  // namespace qel::fuzz
