// The datagram envelope: nonce | AES-256-GCM ciphertext | tag, sealed and
// opened in place; the use count of each key across the ciphers made from it,
// and the warnings that call for a key's rotation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/datagram_cipher.h"
#include "util/base64.h"
#include "util/bytes.h"
#include "util/log.h"

namespace qel {
namespace {

// Fills the key with one repeated byte, so equal fills give equal keys. The use counts belong to a
// key and not to one cipher, which is why the counting tests below take fills that the other tests
// leave alone.
Bytes key(std::uint8_t fill) {
    return Bytes(kTransportKeySize, fill);
}

// Finds the cipher's entry by fingerprint and returns a copy of it, so a count taken before some
// work stays as it was and can be compared with a later one. A key without an entry gives nullopt.
std::optional<TransportKeyCount> countOf(const DatagramCipher& cipher) {
    for (auto& k : transportKeyCounts())
        if (k.fingerprint == cipher.fingerprint()) return k;
    return std::nullopt;
}

TEST(DatagramCipher, OnlyTakesA32ByteKey) {
    // 16 and 24 bytes are valid AES key lengths too, but the envelope is AES-256 and must refuse
    // them; 31 and 33 are the nearest misses on either side.
    for (std::size_t n : {0u, 16u, 24u, 31u, 33u, 64u}) EXPECT_FALSE(DatagramCipher::create(Bytes(n, 1))) << n;
    EXPECT_TRUE(DatagramCipher::create(key(1)));
}

// The layout against a published AES-256-GCM example (no associated data):
// nonce first, then the ciphertext, then the tag.
TEST(DatagramCipher, OpensAStandardGcmMessageLaidOutAsADatagram) {
    auto cipher = DatagramCipher::create(fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
    // 12 bytes of nonce, 64 of ciphertext and 16 of tag make 92 bytes, of which open returns the
    // middle 64 decrypted.
    Bytes datagram = fromHex(
        "cafebabefacedbaddecaf888"
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
        "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
        "b094dac5d93471bdec1a502270e3cc6c");
    auto plain = cipher->open(datagram);
    ASSERT_TRUE(plain);
    EXPECT_EQ(toHex(*plain),
              "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
              "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
}

// Seals the same plaintext twice under one key and opens the first result in its own buffer, for
// sizes from 12 bytes up to the largest plaintext.
TEST(DatagramCipher, SealsInPlaceWithAFreshNonceAndOpensInPlace) {
    auto cipher = DatagramCipher::create(key(7));
    for (std::size_t n : {std::size_t{12}, std::size_t{24}, std::size_t{700}, kMaxDatagramPlaintext}) {
        SCOPED_TRACE(n);
        Bytes plaintext(n);
        for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 31);
        Bytes a(kMaxDatagramSize), b(kMaxDatagramSize);
        // The caller leaves the first 12 bytes free for the nonce and puts the plaintext right
        // behind them; the tag needs another 16 bytes after the plaintext.
        std::copy(plaintext.begin(), plaintext.end(), a.begin() + 12);
        std::copy(plaintext.begin(), plaintext.end(), b.begin() + 12);
        auto da = cipher->sealInPlace(a, n);
        auto db = cipher->sealInPlace(b, n);
        // The envelope adds 12 bytes of nonce and 16 of tag, so 700 bytes of plaintext become a
        // 728-byte datagram.
        ASSERT_EQ(da.size(), n + 28);
        EXPECT_EQ(da.data(), a.data());
        // Two messages under the same key and nonce would break GCM's secrecy and authentication,
        // so equal plaintexts must still get different nonces, and with them different
        // ciphertexts.
        EXPECT_NE(Bytes(da.begin(), da.begin() + 12), Bytes(db.begin(), db.begin() + 12));
        EXPECT_NE(Bytes(da.begin() + 12, da.end()), Bytes(db.begin() + 12, db.end()));
        auto opened = cipher->openInPlace(da);
        ASSERT_TRUE(opened);
        // The plaintext is a view into the sealed buffer, starting just after the nonce, so it
        // lives no longer than that buffer.
        EXPECT_EQ(opened->data(), a.data() + 12);
        EXPECT_EQ(Bytes(opened->begin(), opened->end()), plaintext);
    }
}

TEST(DatagramCipher, RefusesWhatDoesNotFit) {
    auto cipher = DatagramCipher::create(key(7));
    // The buffer has room for the oversized datagram, so the refusal that follows comes from the
    // plaintext limit and not from lack of space.
    Bytes big(kMaxDatagramSize + 100);
    EXPECT_TRUE(cipher->sealInPlace(big, kMaxDatagramPlaintext + 1).empty());
    // 40 bytes hold exactly 12 + 12 + 16, so a plaintext of 12 fits and one of 13, which needs 41,
    // is refused with an empty result.
    Bytes small(40);
    EXPECT_TRUE(cipher->sealInPlace(small, 13).empty());
    EXPECT_EQ(cipher->sealInPlace(small, 12).size(), 40u);
    EXPECT_TRUE(cipher->seal(Bytes(kMaxDatagramPlaintext + 1)).empty());
}

TEST(DatagramCipher, DiscardsShortLongForeignAndDamagedDatagrams) {
    auto cipher = DatagramCipher::create(key(7));
    auto other = DatagramCipher::create(key(8));
    Bytes datagram = cipher->seal(fromHex("0102000052000002e8030000070000000800000000000000"));
    // 24 bytes of plaintext plus the 28 of the envelope.
    ASSERT_EQ(datagram.size(), 52u);
    ASSERT_TRUE(cipher->open(datagram));
    EXPECT_FALSE(other->open(datagram));
    // Flips each of the 416 bits in turn, so nonce, ciphertext and tag are all covered. Each round
    // damages a new copy, because openInPlace works inside the buffer it is given.
    for (std::size_t bit = 0; bit < datagram.size() * 8; ++bit) {
        Bytes damaged = datagram;
        damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(cipher->openInPlace(damaged)) << "bit " << bit;
    }
    EXPECT_FALSE(cipher->open(Bytes(datagram.begin(), datagram.end() - 1)));
    // One byte less than nonce and tag together, so there is no complete envelope to open.
    EXPECT_FALSE(cipher->open(Bytes(27)));
    // An empty plaintext still authenticates; the datagram layer drops it later.
    EXPECT_TRUE(cipher->open(cipher->seal({})));
    // A well-formed GCM message one byte longer than any datagram.
    Bytes tooLong = cipherSeal(*newCipher(key(7)), Bytes(kMaxDatagramPlaintext + 1));
    ASSERT_EQ(tooLong.size(), kMaxDatagramSize + 1);
    // The message opens with the plain GCM helper under the same key, which shows that the refusal
    // below is due to its length and not to a bad tag.
    ASSERT_TRUE(cipherOpen(*newCipher(key(7)), tooLong));
    EXPECT_FALSE(cipher->open(tooLong));
}

TEST(TransportKeyUse, CountsEveryCipherOfAKeyTogetherAndOnlyAuthenticOpens) {
    auto a = DatagramCipher::create(key(0x71));
    auto again = DatagramCipher::create(key(0x71));  // as a reload that keeps the key makes it
    auto other = DatagramCipher::create(key(0x72));
    EXPECT_TRUE(a->sameKey(*again));
    EXPECT_FALSE(a->sameKey(*other));
    EXPECT_EQ(a->fingerprint(), transportKeyFingerprint(key(0x71)));
    EXPECT_EQ(a->fingerprint().size(), 8u);
    EXPECT_NE(a->fingerprint(), other->fingerprint());

    // The test compares differences instead of absolute counts, so earlier use of the same key in
    // this process cannot disturb it.
    const auto before = countOf(*a);
    ASSERT_TRUE(before);
    const auto otherBefore = countOf(*other);
    Bytes d1 = a->seal(Bytes(40, 1));
    Bytes d2 = again->seal(Bytes(40, 2));
    EXPECT_TRUE(again->open(d1));
    EXPECT_TRUE(a->open(d2));
    EXPECT_FALSE(other->open(d1));  // a failed open counts nowhere
    Bytes d3 = other->seal(Bytes(40, 3));
    EXPECT_FALSE(a->open(d3));
    const auto after = countOf(*a);
    // One datagram sealed through each of the two ciphers adds up to 2 on the shared key. The two
    // opens crossed over, and the failed open of d3 added nothing.
    EXPECT_EQ(after->sealed, before->sealed + 2);
    EXPECT_EQ(after->opened, before->opened + 2);
    EXPECT_EQ(countOf(*other)->sealed, otherBefore->sealed + 1);
    EXPECT_EQ(countOf(*other)->opened, otherBefore->opened);
}

// The warnings at 2^31 and 2^32 datagrams sealed: once each, naming the key
// by its fingerprint and never by its bytes.
TEST(TransportKeyUse, WarnsOnceAtTwoToThe31AndOnceAtTwoToThe32Sealed) {
    std::mutex lock;
    std::vector<std::string> lines;
    // The sink captures locals of this test by reference, so it has to be removed before they go
    // out of scope.
    setLogSink([&](std::string_view line) {
        std::lock_guard guard(lock);
        lines.emplace_back(line);
    });
    const Bytes secret = key(0x7c);
    auto cipher = DatagramCipher::create(secret);
    // An ASSERT inside a lambda leaves the lambda alone, so a failed seal still lets the test go
    // on to the line that resets the sink.
    auto sealSome = [&](int n) {
        for (int i = 0; i < n; ++i) ASSERT_FALSE(cipher->seal(Bytes(20, 9)).empty());
    };
    auto warnings = [&] {
        std::lock_guard guard(lock);
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("warning: transport key") != std::string::npos; });
    };
    // Starts the count three short of the mark, since sealing 2^31 datagrams would take too long.
    // Two seals reach 2^31 - 1 and stay silent; the third reaches the mark.
    cipher->setSealedCountForTests(kRotateTransportKeyAt - 3);
    sealSome(2);
    EXPECT_EQ(warnings(), 0);
    sealSome(1);  // the 2^31st
    EXPECT_EQ(warnings(), 1);
    sealSome(5);
    EXPECT_EQ(warnings(), 1);
    // Setting the count past the first mark does not repeat the first warning. The next seal gives
    // 2^32 - 1, still silent, and the one after it reaches 2^32.
    cipher->setSealedCountForTests(kTransportKeyLimit - 2);
    sealSome(1);
    EXPECT_EQ(warnings(), 1);
    sealSome(1);  // the 2^32nd
    EXPECT_EQ(warnings(), 2);
    sealSome(3);
    EXPECT_EQ(warnings(), 2);
    setLogSink({});
    // The limit warns but does not stop sealing: the three seals after the 2^32nd succeeded and
    // were counted, so the count must hold values above 32 bits.
    EXPECT_EQ(countOf(*cipher)->sealed, kTransportKeyLimit + 3);

    // Counts the lines of any kind, not just warnings, and makes the two index accesses below
    // valid.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("transport key " + cipher->fingerprint() + " has sealed 2^31 datagrams"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("transport key " + cipher->fingerprint() + " has sealed 2^32 datagrams"),
              std::string::npos)
        << lines[1];
    // Looks for the key in both of its likely text forms, base64 and hex.
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(base64Encode(secret)), std::string::npos);
        EXPECT_EQ(line.find(toHex(secret)), std::string::npos);
    }
}

}  // namespace
}  // namespace qel
