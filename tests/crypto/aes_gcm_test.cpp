/*
 * Checks AES-GCM at two levels: the cipher's own seal and open, which take the nonce separately
 * and write into buffers sized by the caller, and cipherSeal and cipherOpen, which carry the nonce
 * in front of the message. Sealed output is the ciphertext followed by the tag, so it is
 * kGcmTagSize longer than the plaintext, and the helpers' form is longer again by kGcmNonceSize.
 * Fixed answers come first, so that the later round trips, which would pass for any
 * self-consistent scheme, rest on known output. The remaining tests cover refusals, shared buffers
 * and many live instances on one thread.
 */
#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/bytes.h"

namespace qel {
namespace {

// Returns a view, not a copy: b must outlive its use and hold at least kGcmNonceSize bytes, as the
// length is not checked here. A temporary passed within a call, as in ShortInputsOpenToNone, lives
// until that full expression ends.
std::span<const std::uint8_t, kGcmNonceSize> nonceOf(const Bytes& b) {
    return std::span<const std::uint8_t, kGcmNonceSize>(b.data(), kGcmNonceSize);
}

// Published AES-GCM known answers (96-bit IV, no additional data).
TEST(AesGcm, KnownAnswers) {
    const std::string p64 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
    struct Case {
        std::string key, iv, plain, sealed;
    };
    // Key lengths choose the AES variant: 32, 48 and 64 hex digits are 16, 24 and 32 bytes. The
    // first case has an empty plaintext, so its answer is the 16-byte tag alone; the 64-byte
    // plaintexts give 80 bytes, or 160 digits.
    const std::vector<Case> cases = {
        {std::string(64, '0'), std::string(24, '0'), "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p64,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
         "1ba30b396a0aac973d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c", "cafebabefacedbaddecaf888", p64,
         "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f47"
         "18e2448b2fe324d9ccda2710acade2569924a7c8587336bfb118024db8674a14"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p64,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
         "c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " / " + c.plain);
        CipherPtr cipher = newCipher(fromHex(c.key));
        ASSERT_TRUE(cipher);
        Bytes iv = fromHex(c.iv), plain = fromHex(c.plain);
        Bytes sealed(plain.size() + kGcmTagSize);
        cipher->seal(nonceOf(iv), plain, sealed);
        EXPECT_EQ(toHex(sealed), c.sealed);

        // The output has room for the plaintext only, while the input includes the tag.
        Bytes opened(plain.size());
        ASSERT_TRUE(cipher->open(nonceOf(iv), sealed, opened));
        EXPECT_EQ(opened, plain);

        // Through the nonce-carrying helpers.
        Bytes data = iv;
        // Builds nonce, ciphertext, tag by hand, which ties cipherOpen to that layout instead of
        // merely to whatever cipherSeal produces. The empty case makes 12 + 16 = 28 bytes.
        data.insert(data.end(), sealed.begin(), sealed.end());
        std::optional<Bytes> viaHelper = cipherOpen(*cipher, data);
        ASSERT_TRUE(viaHelper);
        EXPECT_EQ(*viaHelper, plain);
    }
}

TEST(AesGcm, RefusesKeysOfOtherLengths) {
    // These lengths sit on either side of the valid 16, 24 and 32, plus an empty key and one of
    // twice the largest size. A key must be refused, not padded or cut to fit.
    for (std::size_t len : {0, 1, 15, 17, 23, 25, 31, 33, 64}) {
        Bytes key(len, 7);
        EXPECT_FALSE(newCipher(key)) << len;
    }
    for (std::size_t len : {16, 24, 32}) {
        Bytes key(len, 7);
        EXPECT_TRUE(newCipher(key)) << len;
    }
}

TEST(AesGcm, RoundTripAndFreshNonces) {
    CipherPtr cipher = newCipher(Bytes(32, 1));
    ASSERT_TRUE(cipher);
    // 15, 16 and 17 straddle the AES block size, 0 leaves nothing to encrypt, and the larger sizes
    // run over many blocks.
    for (std::size_t len : {0, 1, 15, 16, 17, 1500, 65500}) {
        Bytes plain(len);
        for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
        // The same plaintext is sealed twice under one key so that only the nonce can make the
        // results differ. Reusing a GCM nonce with the same key exposes the XOR of the plaintexts
        // and allows forged tags.
        Bytes a = cipherSeal(*cipher, plain);
        Bytes b = cipherSeal(*cipher, plain);
        ASSERT_EQ(a.size(), kGcmNonceSize + len + kGcmTagSize);
        EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12)) << "nonce repeated";
        std::optional<Bytes> opened = cipherOpen(*cipher, a);
        ASSERT_TRUE(opened) << len;
        EXPECT_EQ(*opened, plain);
        opened = cipherOpen(*cipher, b);
        ASSERT_TRUE(opened) << len;
        EXPECT_EQ(*opened, plain);
    }
}

TEST(AesGcm, InPlaceSealAndOpen) {
    CipherPtr cipher = newCipher(Bytes(32, 9));
    ASSERT_TRUE(cipher);
    const Bytes nonce(12, 0x5a);
    Bytes plain(1400);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);

    // Sealing into a separate buffer gives the reference result. The nonce is fixed so that the
    // in-place run can be compared with it byte for byte.
    Bytes separate(plain.size() + kGcmTagSize);
    cipher->seal(nonceOf(nonce), plain, separate);

    Bytes buf = plain;
    // Growing the buffer must come before taking spans into it, since resize may reallocate. Input
    // and output then start at the same address: 1400 bytes are read and 1416 written, the tag
    // landing behind the text.
    buf.resize(plain.size() + kGcmTagSize);
    cipher->seal(nonceOf(nonce), ByteSpan(buf.data(), plain.size()), buf);
    EXPECT_EQ(buf, separate);

    ASSERT_TRUE(cipher->open(nonceOf(nonce), buf, std::span<std::uint8_t>(buf.data(), plain.size())));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(plain.size())), plain);
}

TEST(AesGcm, DetectsEveryAlteredByteAndWrongKey) {
    CipherPtr cipher = newCipher(Bytes(32, 3));
    CipherPtr other = newCipher(Bytes(32, 4));
    ASSERT_TRUE(cipher && other);
    Bytes plain = fromHex("000102030405060708090a0b0c0d0e0f1011");
    Bytes sealed = cipherSeal(*cipher, plain);
    // The message is 12 + 18 + 16 = 46 bytes, so the loop alters nonce bytes 0 to 11, ciphertext
    // bytes 12 to 29 and tag bytes 30 to 45 in turn.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes bad = sealed;
        bad[i] ^= 0x01;
        EXPECT_FALSE(cipherOpen(*cipher, bad)) << "byte " << i;
    }
    EXPECT_FALSE(cipherOpen(*other, sealed));
    // Dropping or adding a byte shifts which 16 bytes are taken as the tag, so both must fail even
    // though no original byte was changed.
    Bytes truncated(sealed.begin(), sealed.end() - 1);
    EXPECT_FALSE(cipherOpen(*cipher, truncated));
    Bytes extended = sealed;
    extended.push_back(0);
    EXPECT_FALSE(cipherOpen(*cipher, extended));
    // The cipher still works after failures (its context state is reset per call).
    std::optional<Bytes> opened = cipherOpen(*cipher, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
}

TEST(AesGcm, FailedOpenLeavesNoPlaintext) {
    CipherPtr cipher = newCipher(Bytes(32, 3));
    ASSERT_TRUE(cipher);
    const Bytes nonce(12, 1);
    Bytes plain(64, 0xab);
    Bytes sealed(plain.size() + kGcmTagSize);
    cipher->seal(nonceOf(nonce), plain, sealed);
    // Only the tag is damaged. The ciphertext would still decrypt to the right text, so any
    // plaintext left behind would be the real one.
    sealed.back() ^= 1;
    // The 0xee fill differs from both the plaintext and zero, so the final comparison shows that a
    // failed open overwrites the output with zeros.
    Bytes out(plain.size(), 0xee);
    EXPECT_FALSE(cipher->open(nonceOf(nonce), sealed, out));
    EXPECT_EQ(out, Bytes(plain.size(), 0));
}

TEST(AesGcm, ShortInputsOpenToNone) {
    CipherPtr cipher = newCipher(Bytes(32, 5));
    ASSERT_TRUE(cipher);
    for (std::size_t len = 0; len < kGcmNonceSize + kGcmTagSize; ++len)
        EXPECT_FALSE(cipherOpen(*cipher, Bytes(len, 0))) << len;
    // The shortest valid input: nonce and tag around an empty plaintext.
    Bytes sealed = cipherSeal(*cipher, {});
    ASSERT_EQ(sealed.size(), 28u);
    std::optional<Bytes> opened = cipherOpen(*cipher, sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    // Direct open with fewer than 16 bytes is refused, not read out of bounds.
    Bytes out(16);
    EXPECT_FALSE(cipher->open(nonceOf(Bytes(12, 0)), Bytes(15, 0), out));
}

// Each thread caches a bounded number of keyed contexts; many live instances
// used in turn must each keep working with its own key.
TEST(AesGcm, ManyInstancesOnOneThread) {
    constexpr int kCount = 100;
    std::vector<CipherPtr> ciphers;
    std::vector<Bytes> sealed;
    for (int i = 0; i < kCount; ++i) {
        Bytes key(32, static_cast<std::uint8_t>(i));
        ciphers.push_back(newCipher(key));
        ASSERT_TRUE(ciphers.back());
        Bytes plain(40, static_cast<std::uint8_t>(i));
        sealed.push_back(cipherSeal(*ciphers.back(), plain));
    }
    for (int round = 0; round < 2; ++round) {
        // Opening runs backwards from the newest instance, and the second round returns to
        // instances that 99 others have been used since.
        for (int i = kCount - 1; i >= 0; --i) {
            std::optional<Bytes> opened = cipherOpen(*ciphers[i], sealed[i]);
            ASSERT_TRUE(opened) << i;
            EXPECT_EQ(*opened, Bytes(40, static_cast<std::uint8_t>(i)));
            // The neighbour's key must fail, which also makes the thread switch between instances
            // at each step. The modulo pairs instance 99 with instance 0.
            EXPECT_FALSE(cipherOpen(*ciphers[(i + 1) % kCount], sealed[i])) << i;
        }
    }
    // A replacement instance with a new key is never served a stale context.
    for (int i = 0; i < kCount; ++i) {
        // Key byte i + 1 never equals the byte i that sealed the message, so success here would
        // mean that an old key was used.
        Bytes key(32, static_cast<std::uint8_t>(i + 1));
        ciphers[i] = newCipher(key);
        EXPECT_FALSE(cipherOpen(*ciphers[i], sealed[i])) << i;
    }
}

}  // namespace
}  // namespace qel
