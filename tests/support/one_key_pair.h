// Both ends of a tunnel in one process share one Settings record, and so one
// key pair: the client presents it and trusts it as the server's key, the
// server lists it as its one client.
#pragma once

#include <gtest/gtest.h>

#include "config/settings.h"
#include "crypto/ed25519.h"

namespace qel::test {

// Gives `settings` a fresh key pair in those three roles.
inline void useOneKeyPairForBothEnds(Settings& settings) {
    auto keys = generateEd25519KeyPair();
    ASSERT_TRUE(keys.has_value());
    settings.publicKey.assign(keys->publicKey.begin(), keys->publicKey.end());
    settings.privateKey.assign(keys->privateKey.begin(), keys->privateKey.end());
    settings.remotePublicKey = settings.publicKey;
    settings.clients = {settings.publicKey};
}

}  // namespace qel::test
