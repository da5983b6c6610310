/*
 * Checks ML-KEM-768 against vectors from a JSON file and then with fresh random keys. The vector
 * tests use the deterministic entry points, which take the seed or message as input, so keys,
 * ciphertexts and shared keys can be compared exactly. Two kinds of failure are kept apart:
 * malformed sizes or keys give an empty result, while an altered ciphertext of the right size
 * still gives a key, just not the sender's. The MlKemVectors fixture stops its tests when the file
 * was not loaded.
 */
#include "crypto/mlkem768.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "util/bytes.h"

namespace qel {
namespace {

using nlohmann::json;

// Loads the file on the first call and keeps it for the whole run. A file that can't be opened
// gives a null value, which the fixture detects; malformed JSON makes parse throw.
const json& vectors() {
    static const json data = [] {
        std::ifstream in(std::string(QEL_TESTDATA_DIR) + "/mlkem768.json");
        if (!in) return json();
        return json::parse(in);
    }();
    return data;
}

Bytes hexField(const json& j, const char* name) { return fromHex(j.at(name).get<std::string>()); }

// N can't be deduced from b, so callers state it, as in fixed<64>(seed). The result points into b,
// which must outlive it.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
    EXPECT_EQ(b.size(), N);
    return std::span<const std::uint8_t, N>(b.data(), N);
}

class MlKemVectors : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies can call at() on
    // the data without checking that it is an object.
    void SetUp() override { ASSERT_TRUE(vectors().is_object()) << "missing " QEL_TESTDATA_DIR "/mlkem768.json"; }
};

TEST_F(MlKemVectors, ValidRunsReproduce) {
    const json& valid = vectors().at("valid");
    ASSERT_EQ(valid.size(), 10u);
    for (std::size_t i = 0; i < valid.size(); ++i) {
        SCOPED_TRACE("valid case " + std::to_string(i));
        const json& v = valid[i];
        Bytes seed = hexField(v, "seed"), m = hexField(v, "m");
        // Seed and m replace the random input of key generation and encapsulation, which makes the
        // outputs below reproducible.
        MlKemKeyPair kp = mlkemKeyPairFromSeed(fixed<64>(seed));
        EXPECT_EQ(toHex(kp.ek), v.at("ek").get<std::string>());
        EXPECT_EQ(toHex(kp.dk), v.at("dk").get<std::string>());
        EXPECT_TRUE(mlkemCheckEncapsulationKey(kp.ek));

        std::optional<MlKemEncapsulation> enc = mlkemEncapsulateWith(kp.ek, fixed<32>(m));
        ASSERT_TRUE(enc);
        EXPECT_EQ(toHex(enc->ciphertext), v.at("ct").get<std::string>());
        EXPECT_EQ(toHex(enc->sharedKey), v.at("ss").get<std::string>());

        // Takes the key and ciphertext from the file, not from the steps above, so decapsulation
        // is checked independently of them.
        std::optional<MlKemSharedKey> ss = mlkemDecapsulate(hexField(v, "dk"), hexField(v, "ct"));
        ASSERT_TRUE(ss);
        EXPECT_EQ(toHex(*ss), v.at("ss").get<std::string>());
    }
}

TEST_F(MlKemVectors, AlteredCiphertextsGiveTheRejectionKey) {
    const json& valid = vectors().at("valid");
    const json& cases = vectors().at("implicit_rejection");
    ASSERT_FALSE(cases.empty());
    for (const json& c : cases) {
        // Each rejection case refers by index to a valid run and reuses its key and ciphertext.
        const json& v = valid.at(c.at("case").get<std::size_t>());
        SCOPED_TRACE("implicit rejection of case " + std::to_string(c.at("case").get<int>()));
        Bytes ct = hexField(v, "ct");
        ct[c.at("byte_index").get<std::size_t>()] ^= c.at("xor_mask").get<std::uint8_t>();
        // Confirms that index and mask were applied as the file intends before the result is
        // judged.
        EXPECT_EQ(toHex(ct), c.at("ct").get<std::string>());
        std::optional<MlKemSharedKey> ss = mlkemDecapsulate(hexField(v, "dk"), ct);
        // Decapsulation does not report the alteration. It returns a key derived from the secret z
        // and the ciphertext, so a caller notices only when the two sides' keys disagree.
        ASSERT_TRUE(ss);
        EXPECT_EQ(toHex(*ss), c.at("ss").get<std::string>());
        EXPECT_NE(toHex(*ss), v.at("ss").get<std::string>());
    }
}

// Coefficients are packed in 12 bits, which can hold up to 4095, but valid ones are below q =
// 3329. Values from 3329 to 4095 therefore fit the encoding and must still be refused.
TEST_F(MlKemVectors, KeysWithCoefficientsOfQOrMoreAreRefused) {
    const json& cases = vectors().at("invalid_ek");
    ASSERT_FALSE(cases.empty());
    const Bytes m(32, 0x11);
    for (const json& c : cases) {
        // The dump contains a key of 2368 hex digits, so only its start goes into the trace.
        SCOPED_TRACE(c.dump().substr(0, 80));
        Bytes ek = hexField(c, "ek");
        // The right length is established first, so that the refusals below can only come from the
        // contents.
        ASSERT_EQ(ek.size(), kMlKemEncapsulationKeySize);
        EXPECT_FALSE(mlkemCheckEncapsulationKey(ek));
        EXPECT_FALSE(mlkemEncapsulate(ek));
        EXPECT_FALSE(mlkemEncapsulateWith(ek, fixed<32>(m)));
    }
}

// The other side of the limit: 3328, or q - 1, is still valid, and a check that is off by one
// would refuse it.
TEST_F(MlKemVectors, KeysWithLargestCoefficientsAreAccepted) {
    const json& cases = vectors().at("edge_ek");
    ASSERT_FALSE(cases.empty());
    for (const json& c : cases) {
        SCOPED_TRACE(c.dump().substr(0, 80));
        Bytes ek = hexField(c, "ek"), m = hexField(c, "m");
        EXPECT_TRUE(mlkemCheckEncapsulationKey(ek));
        std::optional<MlKemEncapsulation> enc = mlkemEncapsulateWith(ek, fixed<32>(m));
        ASSERT_TRUE(enc);
        EXPECT_EQ(toHex(enc->ciphertext), c.at("ct").get<std::string>());
        EXPECT_EQ(toHex(enc->sharedKey), c.at("ss").get<std::string>());
    }
}

TEST(MlKem, FreshKeysAgree) {
    MlKemKeyPair a = mlkemGenerateKeyPair();
    MlKemKeyPair b = mlkemGenerateKeyPair();
    EXPECT_NE(a.ek, b.ek);
    EXPECT_TRUE(mlkemCheckEncapsulationKey(a.ek));
    for (int i = 0; i < 3; ++i) {
        std::optional<MlKemEncapsulation> enc = mlkemEncapsulate(a.ek);
        ASSERT_TRUE(enc);
        std::optional<MlKemSharedKey> ss = mlkemDecapsulate(a.dk, enc->ciphertext);
        ASSERT_TRUE(ss);
        EXPECT_EQ(*ss, enc->sharedKey);
        // The other key pair decapsulates to an unrelated key.
        std::optional<MlKemSharedKey> other = mlkemDecapsulate(b.dk, enc->ciphertext);
        // A foreign key pair gives a value too, because the mismatch is treated as implicit
        // rejection and not as an error.
        ASSERT_TRUE(other);
        EXPECT_NE(*other, enc->sharedKey);
    }
    std::optional<MlKemEncapsulation> e1 = mlkemEncapsulate(a.ek);
    std::optional<MlKemEncapsulation> e2 = mlkemEncapsulate(a.ek);
    ASSERT_TRUE(e1 && e2);
    // Encapsulating twice to one key must draw new randomness each time.
    EXPECT_NE(e1->sharedKey, e2->sharedKey);
}

TEST(MlKem, WrongSizesAndDamagedKeys) {
    MlKemKeyPair kp = mlkemGenerateKeyPair();
    std::optional<MlKemEncapsulation> enc = mlkemEncapsulate(kp.ek);
    ASSERT_TRUE(enc);
    // Copies into Bytes, which can be resized to the wrong lengths tried below.
    const Bytes ek(kp.ek.begin(), kp.ek.end());
    const Bytes dk(kp.dk.begin(), kp.dk.end());
    const Bytes ct(enc->ciphertext.begin(), enc->ciphertext.end());

    // One byte either side of the valid 1184, an empty key, and 2400, the size of a decapsulation
    // key passed by mistake.
    for (std::size_t len : {std::size_t{0}, std::size_t{1183}, std::size_t{1185}, std::size_t{2400}}) {
        Bytes e = ek;
        e.resize(len, 0);
        EXPECT_FALSE(mlkemCheckEncapsulationKey(e)) << len;
        EXPECT_FALSE(mlkemEncapsulate(e)) << len;
    }
    for (std::size_t len : {std::size_t{0}, std::size_t{1087}, std::size_t{1089}}) {
        Bytes c = ct;
        c.resize(len, 0);
        EXPECT_FALSE(mlkemDecapsulate(dk, c)) << "ciphertext of " << len;
    }
    for (std::size_t len : {std::size_t{0}, std::size_t{2399}, std::size_t{2401}}) {
        Bytes d = dk;
        d.resize(len, 0);
        EXPECT_FALSE(mlkemDecapsulate(d, ct)) << "key of " << len;
    }
    // A decapsulation key whose embedded encapsulation key no longer matches
    // its stored hash is refused.
    Bytes damaged = dk;
    // The decapsulation key is 1152 bytes of secret vector, the 1184-byte encapsulation key, its
    // 32-byte hash and 32 bytes of z, 2400 in all. Index 1157 thus falls in the embedded key, and
    // 2339 below falls in the hash, which covers 2336 to 2367.
    damaged[1152 + 5] ^= 1;
    EXPECT_FALSE(mlkemDecapsulate(damaged, ct));
    damaged = dk;
    damaged[1152 + 1184 + 3] ^= 1;
    EXPECT_FALSE(mlkemDecapsulate(damaged, ct));
    // A changed z keeps the key usable: only implicit rejection depends on it.
    damaged = dk;
    damaged.back() ^= 1;
    std::optional<MlKemSharedKey> ss = mlkemDecapsulate(damaged, ct);
    ASSERT_TRUE(ss);
    EXPECT_EQ(*ss, enc->sharedKey);
}

}  // namespace
}  // namespace qel
