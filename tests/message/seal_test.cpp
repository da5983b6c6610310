// Sealing and opening: the layers of a message, every check of the opener in its
// order, and the state that survives a failure.
#include "message/seal.h"

#include <gtest/gtest.h>

#include <set>

#include "config/settings.h"
#include "crypto/random.h"
#include "message/framing.h"
#include "message/zstd_codec.h"
#include "message_test_util.h"

namespace qel {
namespace {

using test::MessageTest;
using test::nonceOf;
using test::recordBytes;
using test::signedMessage;

// The key is 32 random bytes, so two calls give ciphers that cannot open each other's envelopes.
// The foreign cipher in the envelope test depends on that.
CipherPtr randomCipher() {
    Bytes key(32);
    randomBytes(key);
    return newCipher(key);
}

class SealTest : public MessageTest {
protected:
    const Bytes nonce_ = nonceOf(0x5A);
};

TEST_F(SealTest, RoundTripsThroughEveryLayer) {
    const CipherPtr cipher = randomCipher();
    // The cast gives both entries of the braced list one type; a bare nullptr beside a pointer
    // would keep the loop from deducing it. With a null cipher there is no envelope, and the
    // signed message itself is the result.
    for (const AeadCipher* c : {static_cast<const AeadCipher*>(nullptr), cipher.get()}) {
        // Records are compressed from 1024 bytes up. Payloads of 0 and 3 bytes stay below that
        // even with the largest pad, as 412 bytes of pad and the framing come to less than 450;
        // 1500 and 20000 lie above it, so both forms of the body are opened.
        for (std::size_t size : {0u, 3u, 1500u, 20000u}) {
            SCOPED_TRACE(std::to_string(size) + (c ? " with cipher" : " plain"));
            Bytes payload(size);
            randomBytes(payload);
            seqPair sender, receiver;
            const auto sealed = qelSeal(seal_, payload, nonce_, sender, c);
            ASSERT_TRUE(sealed.has_value());
            EXPECT_EQ(sender.Seq, 1u);

            // The layers: envelope, then signature over flag and body.
            Bytes plain = *sealed;
            if (c) plain = cipherOpen(*c, *sealed).value();
            // The first 64 bytes are the signature, and it covers all that follows: the flag at
            // offset 64 and the body from 65. It sits inside the envelope, so the cipher has to be
            // taken off before it can be verified.
            EXPECT_TRUE(ed25519Verify(keys_.publicKey, ByteSpan(plain).subspan(64), ByteSpan(plain).first(64)));

            qelPacket record;
            const auto opened = qelOpenInto(*sealed, record, nonce_, receiver, c, keys_.publicKey);
            ASSERT_TRUE(opened.has_value());
            EXPECT_EQ(*opened, payload);
            EXPECT_EQ(record.Nonce, nonce_);
            EXPECT_LE(record.Pad.value_or(Bytes{}).size(), kMaxPadSize);
            EXPECT_EQ(record.Seq, 0u);
            // The first message carries Seq 0 and Lseq starts at 0, so this successful open leaves
            // Lseq unchanged.
            EXPECT_EQ(receiver.Lseq, 0u);

            // Opened in place, the payload is the same bytes, left in the
            // message (or, compressed, in the record's own buffer).
            Bytes message = *sealed;
            // The opened payload is a view, so message and inPlace must both stay alive while it
            // is read. The steps build on each other: the envelope yields data, the record is
            // decoded from data, and acceptRecord then holds it against the nonce and the pair.
            detail::OpenedRecord inPlace;
            seqPair pair;
            auto data = detail::openEnvelopeInPlace(message, c);
            ASSERT_TRUE(data.has_value());
            ASSERT_TRUE(detail::openRecordInPlace(*data, inPlace, ByteSpan(keys_.publicKey)));
            ASSERT_TRUE(detail::acceptRecord(inPlace, nonce_, pair));
            ASSERT_TRUE(inPlace.payload.has_value());
            EXPECT_EQ(Bytes(inPlace.payload->begin(), inPlace.payload->end()), payload);
            // The payload is handed out as a view only, so the owning field of the record stays
            // unset.
            EXPECT_FALSE(inPlace.record.Payload.has_value());
            // An empty decompressed buffer means the body was plain and the view lies in data.
            // Pointers are compared because a view into a separate copy would hold equal bytes and
            // still pass the content check above.
            const ByteSpan home = inPlace.decompressed.empty() ? ByteSpan(*data) : ByteSpan(inPlace.decompressed);
            EXPECT_TRUE(inPlace.payload->data() >= home.data() &&
                        inPlace.payload->data() + inPlace.payload->size() <= home.data() + home.size());
        }
    }
}

// The largest relay payload fits every bound of the message layer: with the
// largest pad and sequence number its record decompresses within the limit
// and, sealed with no gain from compression, frames within the message limit;
// and it seals and opens in practice.
TEST_F(SealTest, TheLargestRelayPayloadFitsEveryBound) {
    const Bytes payload(kMaxMessagePayload, 0x77), pad(kMaxPadSize, 0x11);
    RecordView largest;
    largest.Nonce = ByteSpan(nonce_);
    largest.Pad = ByteSpan(pad);
    largest.Payload = ByteSpan(payload);
    largest.Seq = UINT64_MAX;
    // Each part of variable length is at its longest here. UINT64_MAX takes nine bytes in CBOR,
    // where a Seq below 24 takes one.
    const std::size_t record = encodedRecordSize(largest);
    EXPECT_LE(record, kZstdMaxOutput);
    // The sum adds up the layers: envelope nonce, signature, one flag byte, body and tag. The
    // compress bound is the worst case for data that does not shrink and is larger than the record
    // itself, so the message limit has to leave room for that growth.
    EXPECT_LE(kGcmNonceSize + kSignatureSize + 1 + zstdCompressBound(record) + kGcmTagSize, kMaxMessageSize);

    const CipherPtr cipher = randomCipher();
    // Random bytes do not shrink under zstd, so these messages come close to the worst case, which
    // the uniform 0x77 payload would not.
    Bytes random(kMaxMessagePayload);
    randomBytes(random);
    for (int i = 0; i < 20; ++i) {  // pads of many lengths
        seqPair sender, receiver;
        const auto sealed = qelSeal(seal_, random, nonce_, sender, cipher.get());
        ASSERT_TRUE(sealed.has_value());
        EXPECT_LE(sealed->size(), kMaxMessageSize);
        qelPacket opened;
        EXPECT_EQ(qelOpenInto(*sealed, opened, nonce_, receiver, cipher.get(), keys_.publicKey), random);
    }
}

TEST_F(SealTest, CompressesRecordsOf1024BytesOrMore) {
    // A random pad would change the record size from call to call, and the threshold could not be
    // hit to the byte.
    editSettings([](Settings& s) { s.noPad = true; });
    // With no pad and Seq 0 the record is the payload plus 25 bytes.
    for (auto [payloadSize, flag] : {std::pair{998u, kFlagPlain}, std::pair{999u, kFlagCompressed}}) {
        SCOPED_TRACE(payloadSize);
        const Bytes payload(payloadSize, 'x');
        const Bytes expectedRecord = recordBytes(nonce_, std::nullopt, payload, 0);
        // The 25 bytes are 1 for the map header, 18 for the nonce (key, length byte, 16 bytes), 4
        // for the payload's key and three-byte length header, and 2 for Seq. A payload of 998 thus
        // gives 1023, the last plain size, and 999 gives 1024, the first compressed one.
        ASSERT_EQ(expectedRecord.size(), payloadSize + 25);
        seqPair pair;
        const auto sealed = qelSeal(seal_, payload, nonce_, pair, nullptr);
        ASSERT_TRUE(sealed.has_value());
        ASSERT_EQ((*sealed)[64], flag);
        const ByteSpan body = ByteSpan(*sealed).subspan(65);
        if (flag == kFlagPlain)
            EXPECT_EQ(Bytes(body.begin(), body.end()), expectedRecord);
        else
            EXPECT_EQ(zstdDecompress(body), expectedRecord);
        seqPair receiver;
        qelPacket record;
        EXPECT_EQ(qelOpenInto(*sealed, record, nonce_, receiver, nullptr, keys_.publicKey), payload);
    }
}

TEST_F(SealTest, PadIsRandomUpTo412BytesUnlessNoPad) {
    std::set<std::size_t> padLengths;
    seqPair pair;
    for (int i = 0; i < 300; ++i) {
        const auto sealed = qelSeal(seal_, asBytes("abc"), nonce_, pair, nullptr);
        qelPacket record;
        // The body can be decoded from offset 65 without decompressing, because three payload
        // bytes and at most 412 of pad stay far below 1024.
        ASSERT_TRUE(decodeRecordInto(ByteSpan(*sealed).subspan(65), record));
        const std::size_t pad = record.Pad ? record.Pad->size() : 0;
        EXPECT_LE(pad, kMaxPadSize);
        // 0xA3 and 0xA4 are the CBOR headers of maps with three and four entries. A pad of length
        // zero is left out of the map, not written as an empty string.
        EXPECT_EQ((*sealed)[65], pad > 0 ? 0xA4 : 0xA3);
        padLengths.insert(pad);
    }
    // Even draws from the 413 possible lengths would give about 213 different ones in 300 tries,
    // so a limit of 50 catches a fixed or narrow pad without failing by chance.
    EXPECT_GT(padLengths.size(), 50u);

    editSettings([](Settings& s) { s.noPad = true; });
    for (int i = 0; i < 20; ++i) {
        const auto sealed = qelSeal(seal_, asBytes("abc"), nonce_, pair, nullptr);
        EXPECT_EQ((*sealed)[65], 0xA3);
        // qelSeal has already advanced the pair, so the message just made carries Seq - 1. On the
        // first pass that is 300, which takes three bytes in CBOR: the record has 28 bytes and the
        // message 93. A Seq of 0 would give a record of only 26.
        EXPECT_EQ(sealed->size(), 65 + recordBytes(nonce_, std::nullopt, Bytes{'a', 'b', 'c'}, pair.Seq - 1).size());
    }
}

TEST_F(SealTest, SeqAdvancesPerMessageAndEachCallSignsWithItsKey) {
    seqPair pair;
    for (std::uint64_t i = 0; i < 3; ++i) {
        const auto sealed = qelSeal(seal_, asBytes("p"), nonce_, pair, nullptr);
        qelPacket record;
        ASSERT_TRUE(decodeRecordInto(ByteSpan(*sealed).subspan(65), record));
        EXPECT_EQ(record.Seq, i);
        EXPECT_EQ(pair.Seq, i + 1);
    }
    const auto other = test::newKeySet();
    // The same seal_ is used before and after the edit, so the signing key has to come from the
    // settings at each call, not from the time seal_ was set up.
    editSettings([&](Settings& s) { s.privateKey = other.privateKey; });
    const auto sealed = qelSeal(seal_, asBytes("p"), nonce_, pair, nullptr);
    // seqPair lists Seq first and Lseq second, so both receivers stand at Lseq 2 and expect 3
    // next. With the sequence satisfied, only the verify key decides between the two results.
    seqPair r1{0, 2}, r2{0, 2};  // the message carries Seq 3
    qelPacket record;
    EXPECT_FALSE(qelOpenInto(*sealed, record, nonce_, r1, nullptr, keys_.publicKey).has_value());
    EXPECT_TRUE(qelOpenInto(*sealed, record, nonce_, r2, nullptr, other.publicKey).has_value());
}

TEST_F(SealTest, UnusablePrivateKeyFailsWithoutAdvancingSeq) {
    editSettings([](Settings& s) { s.privateKey.resize(10); });
    // Starting at 5 makes a reset as visible as an increment. A number spent on a message that was
    // never made would leave a gap, and the receiver refuses gaps.
    seqPair pair{5, 0};
    EXPECT_FALSE(qelSeal(seal_, asBytes("p"), nonce_, pair, nullptr).has_value());
    EXPECT_EQ(pair.Seq, 5u);
}

TEST_F(SealTest, AbsentPayloadOpensToNoneEmptyPayloadToEmpty) {
    seqPair sender, receiver;
    const auto absent = qelSeal(seal_, std::nullopt, nonce_, sender, nullptr);
    const Bytes emptyPayload;
    const auto empty = qelSeal(seal_, emptyPayload, nonce_, sender, nullptr);
    qelPacket record;
    EXPECT_FALSE(qelOpenInto(*absent, record, nonce_, receiver, nullptr, keys_.publicKey).has_value());
    EXPECT_EQ(receiver.Lseq, 0u);  // accepted by the sequence rule before failing
    qelPacket second;
    const auto opened = qelOpenInto(*empty, second, nonce_, receiver, nullptr, keys_.publicKey);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
    EXPECT_EQ(receiver.Lseq, 1u);
}

// Each case opens one hand-built message with a fresh record and a pair at
// Lseq 0 (Seq 1 in the records below is therefore in sequence).
struct OpenCase {
    std::string name;
    Bytes message;
    // False hands the opener no key. That skips the signature check only; the checks of length,
    // decoding, sequence and nonce stay in force.
    bool withVerifyKey;
    std::optional<Bytes> expected;  // none: the open fails
    // Lseq moves once the sequence rule is passed, before nonce, pad and payload are checked. For
    // a record with Seq 1, a failure that leaves 1 therefore came from one of those later checks,
    // and a failure that leaves 0 from length, signature, decompression or decoding.
    std::uint64_t lseqAfter;
    Bytes expectedNonce = nonceOf(0x5A);
};

TEST_F(SealTest, OpeningChecksEachLayerInOrder) {
    const Bytes nonce = nonceOf(0x5A);
    const Bytes payload = {'o', 'k'};
    const auto other = test::newKeySet();
    const ByteSpan key = keys_.privateKey;
    auto plainMessage = [&](const Bytes& record) { return signedMessage(key, kFlagPlain, record); };
    const Bytes good = recordBytes(nonce, std::nullopt, payload, 1);

    Bytes tampered = plainMessage(good);
    tampered.back() ^= 1;  // the Seq byte: still a valid record, no longer the signed one
    Bytes nonce15 = nonce, nonce17 = nonce, nonceOff = nonce;
    nonce15.pop_back();
    nonce17.push_back(0x5A);
    nonceOff[7] ^= 0x01;
    Bytes trailing = good;
    trailing.push_back(0x00);

    // The hex bodies are CBOR: a4 opens a map of four entries, 0150 is key 1 with a 16-byte
    // string, 03426f6b is key 3 with the payload "ok", and 0401 is key 4 with Seq 1. When key 3
    // comes twice the first value wins. The extra integer and text keys are ignored, while a
    // byte-string key fails the decoding.
    std::vector<OpenCase> cases = {
        {"plain record", plainMessage(good), true, payload, 1},
        {"flag 0x01 means plain", signedMessage(key, 0x01, good), true, payload, 1},
        {"flag 0x7F means plain", signedMessage(key, 0x7F, good), true, payload, 1},
        {"flag 0xFF with a compressed record", signedMessage(key, kFlagCompressed, zstdCompress(good)), true, payload, 1},
        {"flag 0xFF with a plain record", signedMessage(key, kFlagCompressed, good), true, std::nullopt, 0},
        {"63 bytes", Bytes(63, 0), false, std::nullopt, 0},
        {"64 bytes, verify key", Bytes(64, 1), true, std::nullopt, 0},
        {"64 bytes, no verify key", Bytes(64, 1), false, std::nullopt, 0},
        {"65 bytes, verify key", signedMessage(key, kFlagPlain, {}), true, std::nullopt, 0},
        {"65 bytes, no verify key", signedMessage(key, kFlagPlain, {}), false, std::nullopt, 0},
        {"signed by another key, verify key", signedMessage(other.privateKey, kFlagPlain, good), true, std::nullopt, 0},
        {"signed by another key, no verify key", signedMessage(other.privateKey, kFlagPlain, good), false, payload, 1},
        {"altered after signing", tampered, true, std::nullopt, 0},
        {"altered after signing, no verify key", tampered, false, payload, 0},  // now carries Seq 0
        {"15-byte nonce", plainMessage(recordBytes(nonce15, std::nullopt, payload, 1)), true, std::nullopt, 1},
        {"17-byte nonce", plainMessage(recordBytes(nonce17, std::nullopt, payload, 1)), true, std::nullopt, 1},
        {"nonce differs in one byte", plainMessage(recordBytes(nonceOff, std::nullopt, payload, 1)), true, std::nullopt, 1},
        {"no nonce", plainMessage(recordBytes(std::nullopt, std::nullopt, payload, 1)), true, std::nullopt, 1},
        {"15-byte expected nonce", plainMessage(good), true, std::nullopt, 1, nonce15},
        {"412-byte pad", plainMessage(recordBytes(nonce, Bytes(412, 7), payload, 1)), true, payload, 1},
        {"413-byte pad", plainMessage(recordBytes(nonce, Bytes(413, 7), payload, 1)), true, std::nullopt, 1},
        {"one byte after the record", plainMessage(trailing), true, std::nullopt, 0},
        {"null payload", plainMessage(recordBytes(nonce, std::nullopt, std::nullopt, 1)), true, std::nullopt, 1},
        {"empty payload", plainMessage(recordBytes(nonce, std::nullopt, Bytes{}, 1)), true, Bytes{}, 1},
        {"key 3 twice", plainMessage(fromHex("a4" "0150" + toHex(nonce) + "03426f6b" "034178" "0401")), true, payload, 1},
        {"extra key 5", plainMessage(fromHex("a4" "0150" + toHex(nonce) + "03426f6b" "0401" "0500")), true, payload, 1},
        {"extra one-letter text key", plainMessage(fromHex("a4" "0150" + toHex(nonce) + "03426f6b" "0401" "617a00")), true,
         payload, 1},
        {"byte-string key", plainMessage(fromHex("a4" "0150" + toHex(nonce) + "03426f6b" "0401" "417a00")), true,
         std::nullopt, 0},
        {"null at the top: no nonce, Seq 0", plainMessage(fromHex("f6")), true, std::nullopt, 0},
        {"garbage body", plainMessage(fromHex("ff00")), false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seqPair pair;
        qelPacket record;
        const std::optional<ByteSpan> verifyKey =
            c.withVerifyKey ? std::optional<ByteSpan>(keys_.publicKey) : std::nullopt;
        const auto opened = qelOpenInto(c.message, record, c.expectedNonce, pair, nullptr, verifyKey);
        EXPECT_EQ(opened, c.expected);
        EXPECT_EQ(pair.Lseq, c.lseqAfter);
        // Seq counts outgoing messages, so opening must leave it alone whatever the outcome.
        EXPECT_EQ(pair.Seq, 0u);
    }
}

// A message is accepted when its Seq is Lseq + 1, and Seq 0 also as long as Lseq is still 0. So 0
// may come twice at the start, but once 1 is accepted, another 1 or a 0 fails.
TEST_F(SealTest, SequenceRule) {
    // Steps on one conversation: the Seq a message carries and whether it opens.
    const std::pair<std::uint64_t, bool> steps[] = {{0, true},  {0, true},  {2, false}, {1, true}, {1, false},
                                                    {0, false}, {2, true},  {4, false}, {3, true}};
    seqPair pair;
    std::uint64_t lseq = 0;
    for (auto [seq, accepted] : steps) {
        SCOPED_TRACE(seq);
        const Bytes message = signedMessage(keys_.privateKey, kFlagPlain, recordBytes(nonce_, std::nullopt, Bytes{1}, seq));
        qelPacket record;
        EXPECT_EQ(qelOpenInto(message, record, nonce_, pair, nullptr, keys_.publicKey).has_value(), accepted);
        // A refusal leaves Lseq where it was, so a message that came too early can still open
        // later: 2 fails at Lseq 0, then 1 opens, then 2.
        if (accepted) lseq = seq;
        EXPECT_EQ(pair.Lseq, lseq);
    }
}

TEST_F(SealTest, EnvelopeRefusesShortAlteredAndForeignMessages) {
    const CipherPtr cipher = randomCipher();
    const CipherPtr foreign = randomCipher();
    // A 12-byte nonce and a 16-byte tag make 28 bytes the shortest possible envelope. 27 is one
    // byte short of it, and 11 and 12 lie on either side of a complete nonce.
    for (std::size_t n : {0u, 11u, 12u, 20u, 27u}) {
        SCOPED_TRACE(n);
        const Bytes data(n, 0x33);
        EXPECT_FALSE(cipherOpen(*cipher, data).has_value());
        seqPair pair;
        qelPacket record;
        EXPECT_FALSE(qelOpenInto(data, record, nonce_, pair, cipher.get(), std::nullopt).has_value());
    }
    seqPair sender;
    const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
    const auto sealed = qelSeal(seal_, secret, nonce_, sender, cipher.get());
    ASSERT_TRUE(sealed.has_value());
    // The flipped bytes are the first of the envelope, the one right after the 12-byte nonce, and
    // the last.
    for (std::size_t i : {std::size_t{0}, std::size_t{12}, sealed->size() - 1}) {
        Bytes altered = *sealed;
        altered[i] ^= 0x80;
        seqPair pair;
        qelPacket record;
        EXPECT_FALSE(qelOpenInto(altered, record, nonce_, pair, cipher.get(), keys_.publicKey).has_value());
    }
    seqPair pair;
    qelPacket record;
    EXPECT_FALSE(qelOpenInto(*sealed, record, nonce_, pair, foreign.get(), keys_.publicKey).has_value());
    // Without a cipher the envelope is read as a signed message, and its first 64 bytes are no
    // valid signature. The pair is still at Lseq 0 after both refusals, so the right cipher can
    // open the same message next.
    EXPECT_FALSE(qelOpenInto(*sealed, record, nonce_, pair, nullptr, keys_.publicKey).has_value());
    EXPECT_EQ(qelOpenInto(*sealed, record, nonce_, pair, cipher.get(), keys_.publicKey), secret);
    // A hand-made envelope holding a plain message opens like a sealed one.
    const Bytes inner = signedMessage(keys_.privateKey, kFlagPlain, recordBytes(nonce_, std::nullopt, Bytes{9}, 1));
    // Seq 1 fits because the same pair has just accepted the sealed message with Seq 0.
    EXPECT_EQ(qelOpenInto(cipherSeal(*cipher, inner), record, nonce_, pair, cipher.get(), keys_.publicKey), Bytes{9});
}

}  // namespace
}  // namespace qel
