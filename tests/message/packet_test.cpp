// The record codec: known-answer vectors and the decoder's rules, case by case.
#include "message/packet.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace qel {
namespace {

// A missing file is reported by the non-fatal EXPECT and parsing still goes ahead; on an
// unreadable stream it throws, so the calling test fails instead of carrying on with an empty
// document.
nlohmann::json loadVectors() {
    std::ifstream in(std::string(QEL_TESTDATA_DIR) + "/cbor_record.json");
    EXPECT_TRUE(in.good());
    return nlohmann::json::parse(in);
}

// JSON null gives an absent field, while a string gives a present one even if it decodes to no
// bytes. The codec writes these two states differently for the payload, so the vectors must keep
// them apart.
std::optional<Bytes> optionalBytes(const nlohmann::json& j) {
    if (j.is_null()) return std::nullopt;
    return fromHex(j.get<std::string>());
}

// `at` throws when a key is missing, so a vector has to spell out an absent field as null. The
// sequence number is a decimal string parsed with stoull, which covers the 64-bit range up to
// 18446744073709551615.
qelPacket recordFromJson(const nlohmann::json& j) {
    qelPacket r;
    r.Nonce = optionalBytes(j.at("nonce"));
    r.Pad = optionalBytes(j.at("pad"));
    r.Payload = optionalBytes(j.at("payload"));
    r.Seq = std::stoull(j.at("seq").get<std::string>());
    return r;
}

TEST(RecordCodec, EncodesEveryVectorByteForByte) {
    const auto vectors = loadVectors();
    // Pinning the count keeps a truncated or emptied vector list from passing because the loop had
    // little or nothing to run. Adding a vector means changing this number too.
    ASSERT_EQ(vectors.at("encode").size(), 15u);
    for (const auto& c : vectors.at("encode")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        qelPacket record = recordFromJson(c);
        const Bytes expected = fromHex(c.at("cbor").get<std::string>());
        EXPECT_EQ(toHex(encodeRecord(record)), toHex(expected));
        // The size is computed from a view without encoding and must match the encoder's output to
        // the byte, including entries left out and heads that grow with their value.
        EXPECT_EQ(encodedRecordSize(viewOf(record)), expected.size());

        // An empty pad is not written, so it reads back as absent.
        qelPacket decoded;
        ASSERT_TRUE(decodeRecordInto(expected, decoded));
        // Pad alone is normalised here. The encoder leaves out an empty nonce as well, so a vector
        // with a present but empty nonce would fail the comparison below.
        if (record.Pad && record.Pad->empty()) record.Pad.reset();
        EXPECT_EQ(decoded, record);
    }
}

// Each vector goes through both decoders, the one that fills the whole record and the one that
// leaves the payload where it lies, and the two must agree on the verdict and the fields.
TEST(RecordCodec, DecodesEveryVectorWithItsOutcome) {
    const auto vectors = loadVectors();
    ASSERT_EQ(vectors.at("decode").size(), 10u);
    for (const auto& c : vectors.at("decode")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        qelPacket record;
        // Decoding works on top of what the record already holds, so a vector may supply earlier
        // contents; fields that its input does not mention are then expected to survive in the
        // result.
        if (c.contains("initial")) record = recordFromJson(c.at("initial"));
        const bool accepted = decodeRecordInto(fromHex(c.at("input").get<std::string>()), record);
        const bool expectAccepted = c.at("outcome").get<std::string>() == "accepted";
        ASSERT_EQ(accepted, expectAccepted);
        if (expectAccepted) {
            EXPECT_EQ(record, recordFromJson(c.at("record")));
        }

        // Left in place, the payload is the same bytes, and the verdict the same.
        qelPacket rest;
        std::optional<ByteSpan> payload;
        if (c.contains("initial")) {
            rest = recordFromJson(c.at("initial"));
            // The payload travels beside the record in the in-place form, so its earlier value has
            // to be passed in as a span. That span points into `rest.Payload`, which must stay
            // unchanged for as long as the span is in use.
            if (rest.Payload) payload = ByteSpan(*rest.Payload);
        }
        const std::optional<Bytes> initialPayload = rest.Payload;
        Bytes joined;
        // The input is a named variable here, not a temporary as in the call above, because the
        // returned payload span may point into it until the bytes are copied out below.
        const Bytes input = fromHex(c.at("input").get<std::string>());
        ASSERT_EQ(decodeRecordInPlace(input, rest, payload, joined), expectAccepted);
        if (!expectAccepted) continue;
        EXPECT_EQ(rest.Payload, initialPayload);  // untouched
        std::optional<Bytes> payloadBytes;
        if (payload) payloadBytes = Bytes(payload->begin(), payload->end());
        // Putting the payload back lets one comparison cover the whole record. It comes after the
        // untouched check and after the copy, since the span may still refer to the bytes that
        // this assignment replaces.
        rest.Payload = std::move(payloadBytes);
        EXPECT_EQ(rest, record);
    }
}

TEST(RecordCodec, EncoderCountsOnlyWrittenEntries) {
    const Bytes nonce(16, 0xAB);
    qelPacket r{nonce, Bytes{}, std::nullopt, 0};
    // Read as CBOR: a3 opens a map of three pairs, 01 50 is the nonce with its length of 16, 03 f6
    // is the absent payload written as null, and 04 00 is Seq. The empty pad is neither written
    // nor counted.
    EXPECT_EQ(toHex(encodeRecord(r)), "a301" "50" + toHex(nonce) + "03f60400");
    r.Nonce = Bytes{};  // an empty nonce is not written either
    r.Payload = Bytes{};
    // With nonce and pad both left out the head drops to a2, two pairs. A present but empty
    // payload is written as 40, an empty byte string, which keeps it distinct from the null above.
    EXPECT_EQ(toHex(encodeRecord(r)), "a203400400");
    r.Nonce.reset();
    r.Pad = Bytes{0x01};
    r.Seq = 24;
    // 24 is the smallest integer that no longer fits inside the head byte, so Seq takes two bytes:
    // 18 announces a one-byte value and the second 18 is 24 in hex.
    EXPECT_EQ(toHex(encodeRecord(r)), "a302410103400418" "18");
}

// Inputs written by hand; kNonce stands for a key-1 entry with a 16-byte nonce.
const std::string kNonceEntry = "0150" "000102030405060708090a0b0c0d0e0f";

// The hex is often split into adjacent literals to show the items, and a split can fall inside a
// byte: "a303412" "0" joins to a3 03 41 20, a payload of 20. The defaults describe a fresh record,
// which is what an accepted input that sets nothing, such as f6, leaves behind.
struct DecodeCase {
    const char* name;
    std::string hex;
    bool accepted;
    // For accepted cases: expected payload (hex), "-" for absent, and Seq.
    const char* payload = "-";
    std::uint64_t seq = 0;
};

// Builds the nesting cases. Each "a101" opens a map whose value under key 1 is whatever follows,
// so the outer map, 30 repeats and a final a0 make 1 + 30 + 1 = 32 levels, which is accepted; 31
// repeats make 33, which is refused.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Unknown keys are skipped if they are integers within the signed 64-bit range or valid text:
// 3b7fffffffffffffff is -2^63 and passes, one lower is refused. Text is checked chunk by chunk, so
// c3 and a9 in separate chunks fail although joined they form one character. Of a repeated key the
// first value counts, yet later ones must still be well formed.
TEST(RecordCodec, DecodingRules) {
    const std::vector<DecodeCase> cases = {
        {"empty input", "", false},
        {"top-level null leaves the record", "f6", true},
        {"top-level undefined leaves the record", "f7", true},
        {"top-level null with a trailing byte", "f600", false},
        {"top-level array", "80", false},
        {"top-level integer", "05", false},
        {"top-level byte string", "4101", false},
        {"top-level tag around a map", "d818a0", false},
        {"empty map", "a0", true},
        {"map declares more entries than present", "a20341aa", false},
        {"key 3 absent via null", "a203f60405", true, "-", 5},
        {"key 3 absent via undefined", "a203f70405", true, "-", 5},
        {"key 3 empty byte string", "a203400405", true, "", 5},
        {"key 3 text string", "a2036161" "0405", false},
        {"key 3 integer", "a203010405", false},
        {"key 3 map", "a203a00405", false},
        {"key 3 boolean", "a203f50405", false},
        {"key 3 half float", "a203f900000405", false},
        {"key 3 array of small integers", "a2038101" "0405", false},
        {"key 3 tagged byte string", "a203d84041aa0405", false},
        {"key 3 simple value 16", "a203f00405", false},
        {"key 1 text string", "a201616103400405", false},
        {"key 2 integer", "a202000340", false},
        {"key 4 in an eight-byte head", "a20340041b0000000000000005", true, "", 5},
        {"key 4 largest value", "a20340041bffffffffffffffff", true, "", UINT64_MAX},
        {"key 4 negative", "a203400420", false},
        {"key 4 false", "a2034004f4", false},
        {"key 4 true", "a2034004f5", false},
        {"key 4 float", "a2034004fa3f800000", false},
        {"key 4 byte string", "a203400441" "05", false},
        {"key 4 text string", "a203400461" "35", false},
        {"key 4 array", "a20340048105", false},
        {"key 4 map", "a2034004a0", false},
        {"key 4 simple value 16", "a2034004f0", false},
        {"key 4 tagged integer", "a2034004c105", false},
        {"key 4 undefined keeps Seq", "a2034004f7", true, "", 0},
        {"negative key skipped", "a3034120" "20" "00" "0401", true, "20", 1},
        {"smallest signed 64-bit key skipped", "a303412" "0" "3b7fffffffffffffff" "00" "0401", true, "20", 1},
        {"negative key below signed 64-bit", "a303412" "0" "3b8000000000000000" "00" "0401", false},
        {"largest signed 64-bit key skipped", "a303412" "0" "1b7fffffffffffffff" "00" "0401", true, "20", 1},
        {"unsigned key above signed 64-bit", "a303412" "0" "1b8000000000000000" "00" "0401", false},
        {"key 0 skipped", "a30341aa" "00" "f5" "0401", true, "aa", 1},
        {"key 3 in a two-byte head still counts", "a2" "1803" "41aa" "0401", true, "aa", 1},
        {"valid two-byte text key skipped", "a3" "03" "41aa" "62c3a9" "00" "0401", true, "aa", 1},
        {"indefinite text key skipped", "a3" "03" "41aa" "7f6161" "62c3a9" "ff" "00" "0401", true, "aa", 1},
        {"text key with an invalid byte", "a3" "03" "41aa" "61ff" "00" "0401", false},
        {"text key with an overlong form", "a3" "03" "41aa" "62c080" "00" "0401", false},
        {"text key with a surrogate", "a3" "03" "41aa" "63eda080" "00" "0401", false},
        {"text key split inside a character", "a3" "03" "41aa" "7f61c361a9ff" "00" "0401", false},
        {"invalid text in a skipped value is not examined", "a3" "03" "41aa" "05" "61ff" "0401", true, "aa", 1},
        {"float key", "a3" "03" "41aa" "f93c00" "00" "0401", false},
        {"boolean key", "a3" "03" "41aa" "f5" "00" "0401", false},
        {"null key", "a3" "03" "41aa" "f6" "00" "0401", false},
        {"undefined key", "a3" "03" "41aa" "f7" "00" "0401", false},
        {"tagged key", "a3" "03" "41aa" "c101" "00" "0401", false},
        {"array key", "a3" "03" "41aa" "80" "00" "0401", false},
        {"map key", "a3" "03" "41aa" "a0" "00" "0401", false},
        {"bad entry after good ones", "a3" "03" "41aa" "0401" "4100" "00", false},
        {"first value of a repeated key counts even when absent", "a3" "03f6" "0341aa" "0401", true, "-", 1},
        {"repeated key's later value must still be well formed", "a3" "0341aa" "031c" "0401", false},
        {"indefinite map", "bf" "0341aa" "0401" "ff", true, "aa", 1},
        {"indefinite map without its break", "bf" "0341aa" "0401", false},
        {"indefinite map broken after a key", "bf" "0341aa" "04" "ff", false},
        {"break inside a definite map", "a2" "0341aa" "ff", false},
        {"stray break at the top", "ff", false},
        {"indefinite byte string of definite chunks", "a2" "035f41aa40" "42bbccff" "0401", true, "aabbcc", 1},
        {"indefinite byte string with a text chunk", "a2" "035f6161ff" "0401", false},
        {"indefinite byte string with a nested indefinite chunk", "a2" "035f5fffff" "0401", false},
        {"byte string longer than the input", "a2" "035affffffff00" "0401", false},
        {"reserved additional information", "a2" "031c" "0401", false},
        {"indefinite-length integer", "a2" "031f" "0401", false},
        {"indefinite-length tag", "a3" "0341aa" "05df00" "0401", false},
        {"two-byte simple value below 32", "a3" "0341aa" "05f810" "0401", false},
        {"two-byte simple value 32 skipped", "a3" "0341aa" "05f820" "0401", true, "aa", 1},
        {"tag, float and nested map skipped", "a4" "0341aa" "05c1fb3ff0000000000000" "06a1616180" "0401", true,
         "aa", 1},
        {"nested maps 32 deep", "a3" "0341aa" "05" + repeat("a101", 30) + "a0" "0401", true, "aa", 1},
        {"nested maps 33 deep", "a3" "0341aa" "05" + repeat("a101", 31) + "a0" "0401", false},
        {"tags count as a level", "a3" "0341aa" "05" + repeat("81", 30) + "c100" "0401", true, "aa", 1},
        {"tag at level 33", "a3" "0341aa" "05" + repeat("81", 31) + "c100" "0401", false},
        {"array count above the limit", "a3" "0341aa" "059a00020001" "0401", false},
        {"map count above the limit", "ba00020001" "0341aa" "0401", false},
        {"truncated after the map head", "a2", false},
        {"truncated inside a head", "a2" "0341aa" "041b0000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each case, so a field left over from an earlier input cannot pass for a
        // decoded one.
        qelPacket record;
        const bool accepted = decodeRecordInto(fromHex(c.hex), record);
        ASSERT_EQ(accepted, c.accepted);
        if (!accepted) continue;
        // Wrapped in std::string because comparing two char pointers would compare addresses. The
        // dash means no payload, while an empty expected string means a payload that is present
        // with no bytes.
        if (std::string(c.payload) == "-")
            EXPECT_FALSE(record.Payload.has_value());
        else
            EXPECT_EQ(toHex(record.Payload.value()), c.payload);
        EXPECT_EQ(record.Seq, c.seq);
    }
}

TEST(RecordCodec, NullAtTheTopKeepsTheCallersRecord) {
    // Every field starts with a non-default value, so a decoder that cleared or reset the record
    // on a top-level null would be noticed.
    const qelPacket before{Bytes(16, 1), Bytes{2}, Bytes{3}, 9};
    qelPacket record = before;
    ASSERT_TRUE(decodeRecordInto(fromHex("f6"), record));
    EXPECT_EQ(record, before);
    // Null under a key makes that field absent; undefined under key 4 keeps Seq.
    ASSERT_TRUE(decodeRecordInto(fromHex("a301f602f704f7"), record));
    EXPECT_FALSE(record.Nonce.has_value());
    EXPECT_FALSE(record.Pad.has_value());
    // Key 3 does not occur in this map, and a missing key leaves its field alone, unlike the null
    // and undefined values that cleared the nonce and the pad.
    EXPECT_EQ(record.Payload, Bytes{3});
    // Starting from 9 tells keeping from resetting; the table's similar case starts from 0 and
    // could not show the difference.
    EXPECT_EQ(record.Seq, 9u);
}

TEST(RecordCodec, ElementLimitsHoldForLongContainers) {
    // 131072 elements are allowed, 131073 refused, for definite and indefinite arrays.
    for (bool indefinite : {false, true}) {
        for (std::uint32_t count : {131072u, 131073u}) {
            SCOPED_TRACE(std::to_string(count) + (indefinite ? " indefinite" : " definite"));
            // The long array sits under key 5, which the record does not use, so the limit is
            // shown to hold for values that are merely skipped.
            Bytes in = fromHex("a3" "0341aa" "0401" "05");
            if (indefinite) {
                in.push_back(0x9f);
            } else {
                in.push_back(0x9a);
                // Writes the count as four big-endian bytes, the cast keeping the low byte of each
                // shift: 131073 becomes 00 02 00 01.
                for (int s = 24; s >= 0; s -= 8) in.push_back(static_cast<std::uint8_t>(count >> s));
            }
            // The elements are really there, one byte each, so a refusal comes from the limit and
            // not from input that ends too early.
            in.insert(in.end(), count, 0x00);
            if (indefinite) in.push_back(0xff);
            qelPacket record;
            EXPECT_EQ(decodeRecordInto(in, record), count == 131072u);
        }
    }
    // The same limit counts pairs of an indefinite map.
    Bytes in = fromHex("bf");
    // Each pair is key -1 with value 0. Repeating one key shows that pairs are counted and not
    // distinct keys.
    for (std::uint32_t i = 0; i < 131073; ++i) in.insert(in.end(), {0x20, 0x00});
    in.push_back(0xff);
    qelPacket record;
    EXPECT_FALSE(decodeRecordInto(in, record));
    // Removes the two bytes of the last pair and keeps the closing ff behind them, leaving 131072
    // pairs in a map that is still properly ended.
    in.erase(in.end() - 3, in.end() - 1);
    EXPECT_TRUE(decodeRecordInto(in, record));
}

TEST(RecordCodec, DecodedFieldsAreCopies) {
    Bytes in = fromHex("a2" "0342aabb" "0401");
    qelPacket record;
    ASSERT_TRUE(decodeRecordInto(in, record));
    // Overwriting the input exposes a payload that merely points into it: it would now read 00 00
    // instead of aa bb. Callers may therefore reuse their buffer after decodeRecordInto.
    std::fill(in.begin(), in.end(), 0);
    EXPECT_EQ(record.Payload, (Bytes{0xaa, 0xbb}));
}

}  // namespace
}  // namespace qel
