// Opening under several transport keys (tKey and previous ones): which key,
// in which order, each once.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "transport/datagram_cipher.h"
#include "transport/transport_keys.h"
#include "util/bytes.h"
#include "util/stats.h"

namespace qel {
namespace {

// One repeated byte makes a whole key, so the fill value is enough to tell keys apart.
Bytes key(std::uint8_t fill) { return Bytes(kTransportKeySize, fill); }

// Counted for the whole process, so tests compare it with a value read just before.
std::uint64_t authenticationDrops() {
    return stats::counters()
        .datagramsDropped[static_cast<std::size_t>(stats::DatagramDrop::authentication)]
        .load();
}

TEST(TransportKeys, TakesOnly32ByteKeysAndListsEachKeyOnce) {
    EXPECT_FALSE(TransportKeys::create(Bytes(31, 1)));
    // One previous key of the wrong length refuses the whole set, even though key(2) beside it is
    // good.
    const std::vector<Bytes> badPrevious{key(2), Bytes(33, 3)};
    EXPECT_FALSE(TransportKeys::create(key(1), badPrevious));
    // Repeats the current key 1 and lists 2 twice. The current key goes first and later repeats
    // are dropped, which leaves 1, 2, 3.
    const std::vector<Bytes> previous{key(2), key(1), key(3), key(2)};
    auto keys = TransportKeys::create(key(1), previous);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->ciphers().size(), 3u);
    const std::uint8_t order[] = {1, 2, 3};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(keys->ciphers()[i]->sameKey(*DatagramCipher::create(key(order[i])))) << i;
    EXPECT_TRUE(keys->current()->sameKey(*keys->ciphers()[0]));
    EXPECT_FALSE(keys->find(*DatagramCipher::create(key(4))));
}

// Which key a datagram opens under, and after how many tries: the session's
// key first, then the rest in order; each key once.
TEST(TransportKeys, OpensUnderTheSessionsKeyFirstThenEachOtherOnce) {
    const std::vector<Bytes> previous{key(0x22), key(0x33)};
    auto keys = TransportKeys::create(key(0x11), previous);
    ASSERT_TRUE(keys);
    auto cur = DatagramCipher::create(key(0x11));
    auto old1 = DatagramCipher::create(key(0x22));
    auto old2 = DatagramCipher::create(key(0x33));
    // In no key set here, so nothing it seals can be opened.
    auto stranger = DatagramCipher::create(key(0x44));
    // For the first previous key from a session on the second, 0x33 is tried first, then 0x11,
    // then 0x22 opens it: 3 tries. In the last case the session's key is not among those held, so
    // it costs no try and 0x11 opens at the first.
    struct Case {
        const char* name;
        const DatagramCipher* sealer;
        const DatagramCipher* first;  // the sender's session's key
        std::optional<std::size_t> tries;  // none: not opened
    };
    const Case cases[] = {
        {"tKey, no session", cur.get(), nullptr, 1},
        {"first previous, no session", old1.get(), nullptr, 2},
        {"second previous, no session", old2.get(), nullptr, 3},
        {"second previous, its session", old2.get(), old2.get(), 1},
        {"first previous, its session", old1.get(), old1.get(), 1},
        {"tKey from a session on a previous key", cur.get(), old2.get(), 2},
        {"first previous from a session on the second", old1.get(), old2.get(), 3},
        {"unknown key, no session", stranger.get(), nullptr, std::nullopt},
        {"unknown key, a session", stranger.get(), old1.get(), std::nullopt},
        {"tKey, a session on a key not held", cur.get(), stranger.get(), 1},
    };
    std::array<std::uint8_t, kMaxDatagramSize> scratch{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes plaintext(300);
        // As 7 is odd, the byte values repeat only after 256 positions, so plaintext shifted by a
        // few bytes would not compare equal.
        for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
        Bytes datagram = c.sealer->seal(plaintext);
        const auto dropsBefore = authenticationDrops();
        auto opened = keys->open(datagram, c.first, scratch);
        ASSERT_EQ(opened.has_value(), c.tries.has_value());
        EXPECT_EQ(authenticationDrops(), dropsBefore);  // the caller counts the drop it is told of
        if (!opened) {
            EXPECT_EQ(opened.error(), stats::DatagramDrop::authentication);  // once, however many keys it tried
            // Nothing was opened, so there is no result for the checks below to read.
            continue;
        }
        // Where this is above 1, the tries that failed must have left the datagram fit for the
        // next key, since the plaintext is compared in full below.
        EXPECT_EQ(opened->tries, *c.tries);
        EXPECT_TRUE((*opened->cipher)->sameKey(*c.sealer));
        // The plaintext is a view into the datagram just past the nonce, so the datagram has to
        // outlive the result.
        EXPECT_EQ(opened->plaintext.data(), datagram.data() + kDatagramNonceSize);  // in the datagram
        EXPECT_EQ(Bytes(opened->plaintext.begin(), opened->plaintext.end()), plaintext);
    }
}

// Tells the two drop reasons apart: malformed for a datagram that opens under some key but holds
// too little, authentication for one that opens under none.
TEST(TransportKeys, DropsShortPlaintextsAndDamagedDatagramsUnderAnyKey) {
    const std::vector<Bytes> previous{key(0x66)};
    auto keys = TransportKeys::create(key(0x55), previous);
    auto old = DatagramCipher::create(key(0x66));
    std::array<std::uint8_t, kMaxDatagramSize> scratch{};
    // Sealed under the previous key, so the current key fails first and the length is judged only
    // once the second key has opened it.
    Bytes tooShort = old->seal(Bytes(11, 1));  // under the 12 bytes a plaintext has at least
    auto shortOpened = keys->open(tooShort, nullptr, scratch);
    ASSERT_FALSE(shortOpened);
    EXPECT_EQ(shortOpened.error(), stats::DatagramDrop::malformed);
    Bytes damaged = old->seal(Bytes(100, 2));
    // A single flipped bit is enough to fail authentication, under the session's key and then
    // under the other one.
    damaged[50] ^= 1;
    auto damagedOpened = keys->open(damaged, old.get(), scratch);
    ASSERT_FALSE(damagedOpened);
    EXPECT_EQ(damagedOpened.error(), stats::DatagramDrop::authentication);
    // Shorter than the sealed 11 bytes above in content, yet reported as authentication, because
    // no key opens it.
    Bytes runt(20, 0);
    auto runtOpened = keys->open(runt, nullptr, scratch);
    ASSERT_FALSE(runtOpened);
    EXPECT_EQ(runtOpened.error(), stats::DatagramDrop::authentication);
}

}  // namespace
}  // namespace qel
