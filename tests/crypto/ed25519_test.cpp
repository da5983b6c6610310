/*
 * Checks Ed25519 key derivation, signing and verification, first against fixed vectors and then
 * with generated keys. The 64-byte private key is the 32-byte seed followed by the public key, and
 * tests check both halves. Signing reports success through its return value and writes into the
 * caller's array, while verification gives a plain yes or no for altered data and wrong lengths
 * alike.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/bytes.h"

namespace qel {
namespace {

using Sig = std::array<std::uint8_t, kEd25519SignatureSize>;

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519, Rfc8032Vectors) {
    struct Case {
        std::string seed, pub, msg, sig;
    };
    const std::vector<Case> cases = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
         "d25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
         "387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
         "4a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const Case& c : cases) {
        Bytes seedBytes = fromHex(c.seed);
        std::optional<Ed25519KeyPair> kp =
            ed25519KeyPairFromSeed(std::span<const std::uint8_t, 32>(seedBytes.data(), 32));
        ASSERT_TRUE(kp);
        EXPECT_EQ(toHex(kp->publicKey), c.pub);
        EXPECT_EQ(toHex(ByteSpan(kp->privateKey).first(32)), c.seed);
        EXPECT_EQ(toHex(ByteSpan(kp->privateKey).last(32)), c.pub);

        Bytes msg = fromHex(c.msg);
        Sig sig{};
        ASSERT_TRUE(ed25519Sign(kp->privateKey, msg, sig));
        // Ed25519 derives its per-signature nonce from the key and message, not from a random
        // source, so the signature can be compared exactly.
        EXPECT_EQ(toHex(sig), c.sig);
        // Verifies with the public key from the table, independent of the derived pair.
        EXPECT_TRUE(ed25519Verify(fromHex(c.pub), msg, sig));
    }
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
    std::optional<Ed25519KeyPair> a = generateEd25519KeyPair();
    std::optional<Ed25519KeyPair> b = generateEd25519KeyPair();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->publicKey, b->publicKey);
    EXPECT_TRUE(std::equal(a->publicKey.begin(), a->publicKey.end(), a->privateKey.begin() + 32));

    Bytes msg(1600, 0x42);
    Sig sig{};
    ASSERT_TRUE(ed25519Sign(a->privateKey, msg, sig));
    EXPECT_TRUE(ed25519Verify(a->publicKey, msg, sig));
    EXPECT_FALSE(ed25519Verify(b->publicKey, msg, sig)) << "verified under another key";

    Bytes altered = msg;
    altered[800] ^= 1;
    EXPECT_FALSE(ed25519Verify(a->publicKey, altered, sig));
    // A signature is two 32-byte halves, the point R and the scalar S. These indexes are the first
    // and last byte of each.
    for (std::size_t i : {0, 31, 32, 63}) {
        Sig bad = sig;
        bad[i] ^= 0x10;
        EXPECT_FALSE(ed25519Verify(a->publicKey, msg, bad)) << "signature byte " << i;
    }
}

TEST(Ed25519, WrongSizesAreRefused) {
    std::optional<Ed25519KeyPair> kp = generateEd25519KeyPair();
    ASSERT_TRUE(kp);
    Bytes msg = fromHex("0102");
    Sig sig{};
    ASSERT_TRUE(ed25519Sign(kp->privateKey, msg, sig));

    // A recognisable fill shows whether a refused signing call wrote anything to its output.
    Sig marker;
    marker.fill(0xcc);
    for (std::size_t len : {0, 32, 63, 65}) {
        Bytes key(kp->privateKey.begin(), kp->privateKey.end());
        // Shorter lengths cut the key and 65 appends a zero to a complete one. Length 32 leaves
        // just the seed, which is not accepted as a private key.
        key.resize(len, 0);
        Sig untouched = marker;
        EXPECT_FALSE(ed25519Sign(key, msg, untouched)) << len;
        EXPECT_EQ(untouched, marker) << len;
    }
    // At 33 and 64 the valid key is still there in front of zeros, so refusal must come from the
    // length and not from ignoring the tail.
    for (std::size_t len : {0, 31, 33, 64}) {
        Bytes pub(kp->publicKey.begin(), kp->publicKey.end());
        pub.resize(len, 0);
        EXPECT_FALSE(ed25519Verify(pub, msg, sig)) << "public key of " << len;
    }
    // 65 is a genuine signature with one extra byte, which must not verify.
    for (std::size_t len : {0, 63, 65}) {
        Bytes s(sig.begin(), sig.end());
        s.resize(len, 0);
        EXPECT_FALSE(ed25519Verify(kp->publicKey, msg, s)) << "signature of " << len;
    }
}

}  // namespace
}  // namespace qel
