// The fixed key set, cipher and nonce the message fuzz targets use; publishes
// Settings with the key set once.
#pragma once

#include <memory>

#include "config/settings.h"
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
        auto s = std::make_shared<Settings>();
        s->publicKey.assign(f.keys.publicKey.begin(), f.keys.publicKey.end());
        s->privateKey.assign(f.keys.privateKey.begin(), f.keys.privateKey.end());
        publishSettings(s);
        return f;
    }();
    return f;
}

}  // namespace qel::fuzz
