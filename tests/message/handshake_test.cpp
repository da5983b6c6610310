// The three handshake exchanges, with both ends running at once over the
// in-memory pipe, and scripted peers for the faults an honest end never makes.
#include "message/handshake.h"

#include <gtest/gtest.h>

#include <mutex>

#include "crypto/mlkem768.h"
#include "crypto/random.h"
#include "message/framing.h"
#include "message_test_util.h"
#include "support/run_async.h"
#include "util/log.h"
#include "util/memory_pipe.h"

namespace qel {
namespace {

using test::both;
using test::closingOnFailure;
using test::MessageTest;
using test::runAsync;

// Adds a connected pipe and a captured log to the message fixture. An asio::awaitable does not
// start until it is awaited, so tests create the coroutine of each end first and then hand the two
// to both(), which runs them together. That is needed because each end waits for messages from the
// other. References passed to such a coroutine must stay valid until both() is done.
class HandshakeTest : public MessageTest {
protected:
    void SetUp() override {
        MessageTest::SetUp();
        std::tie(a_, b_) = makeMemoryPipe();
        // The sink goes in after the base SetUp, so lines logged during that setup are not among
        // those the tests count.
        setLogSink([this](std::string_view line) {
            std::lock_guard lock(logMutex_);
            logLines_.emplace_back(line);
        });
    }
    void TearDown() override {
        // The sink holds a pointer to this fixture and has to be gone before the fixture is
        // destroyed.
        setLogSink({});
        MessageTest::TearDown();
    }

    std::vector<std::string> logLines() {
        // Returns a copy made under the lock, so a test can go through the lines while the sink is
        // still able to add more.
        std::lock_guard lock(logMutex_);
        return logLines_;
    }

    asio::awaitable<std::optional<PeerKey>> auth(ByteStream& s, seqPair& pair, KeyCheck check,
                                                 std::optional<Bytes> publicKey = std::nullopt,
                                                 std::optional<Bytes> privateKey = std::nullopt) {
        // The two keys default separately, which lets a test announce one key and sign with
        // another. The copies live in this coroutine's frame and so last as long as the step that
        // uses them.
        const Bytes pub = publicKey.value_or(keys_.publicKey);
        const Bytes priv = privateKey.value_or(keys_.privateKey);
        auto step = qelAuth(s, seal_, pub, priv, std::move(check), nonce_, pair, nullptr);
        // An end that gives up must close its stream; otherwise the peer would wait for a message
        // that never comes and both() would not finish.
        co_return co_await closingOnFailure(std::move(step), s);
    }

    // Writes "hi" on a_ under (aNonce, aCipher) and reads it on b_ under
    // (bNonce, bCipher): what b_ reads, or none.
    asio::awaitable<std::optional<Bytes>> passHello(ByteSpan aNonce, seqPair& pa, const AeadCipher* aCipher,
                                                    ByteSpan bNonce, seqPair& pb, const AeadCipher* bCipher) {
        // Success needs all three to match: the same nonce, ciphers with the same key, and a pb
        // whose Lseq is one below the number pa is about to send.
        const bool sent = co_await qelWrite(*a_, seal_, kHello, aNonce, pa, aCipher);
        EXPECT_TRUE(sent);
        qelPacket record;
        Bytes buffer(kReadBufferSize);
        co_return co_await qelReadInto(*b_, record, buffer, bNonce, pb, bCipher, keys_.publicKey);
    }

    const Bytes kHello = {'h', 'i'};
    const Bytes nonce_ = test::nonceOf(0x31);
    // Serves one reader at a time. Where two ends read into buffers at once, the second brings its
    // own bufferB.
    Bytes buffer_ = Bytes(kReadBufferSize);
    std::unique_ptr<MemoryPipeEnd> a_, b_;
    std::mutex logMutex_;
    std::vector<std::string> logLines_;
};

PeerKey toPeerKey(const Bytes& b) {
    // The source must not be longer than a PeerKey, since the copy runs over all of its bytes; a
    // shorter one leaves zeros at the end.
    PeerKey k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// One flipped bit at either end catches a comparison that skips the first or last byte. The 31 and
// 33 byte keys repeat the same value, so a comparison over only the shorter length would wrongly
// accept them.
TEST(KeyCheck, ComparesLengthThenEveryByte) {
    const Bytes k(32, 7);
    Bytes last = k, first = k;
    last.back() ^= 1;
    first.front() ^= 0x80;
    EXPECT_TRUE(keysEqual(k, k));
    EXPECT_FALSE(keysEqual(k, last));
    EXPECT_FALSE(keysEqual(k, first));
    EXPECT_FALSE(keysEqual(k, Bytes(31, 7)));
    EXPECT_FALSE(keysEqual(k, Bytes(33, 7)));
    EXPECT_TRUE(keysEqual(Bytes{}, Bytes{}));
}

// Each client list is tried twice, once through serverKeyCheck directly and once through the
// settings, and both must agree. The last list entry has to be found behind two that do not match,
// one of which differs from it by a single bit.
TEST_F(HandshakeTest, ServerKeyCheckSearchesClientsInOrder) {
    const Bytes mine = keys_.publicKey;
    Bytes near = mine;
    near.back() ^= 1;
    const Bytes other(32, 9);
    struct Case {
        const char* name;
        std::vector<Bytes> clients;
        bool accepted;
    } cases[] = {
        {"only key", {mine}, true},
        {"same key twice", {mine, mine}, true},
        {"last of several", {other, near, mine}, true},
        {"none", {}, false},
        {"differs in the last byte", {near, other}, false},
        {"a prefix of it", {Bytes(mine.begin(), mine.end() - 1)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serverKeyCheck(c.clients)(mine), c.accepted);
        // Replaces the whole list, so nothing from the previous case can let a key through.
        editSettings([&](Settings& s) { s.clients = c.clients; });
        EXPECT_EQ(serverKeys_.keyCheck(mine), c.accepted);
    }
    // A client accepts exactly one key, the configured one. The roles are turned round here: near
    // is now the expected key and the real one is refused.
    EXPECT_FALSE(clientKeyCheck(near)(mine));
    EXPECT_TRUE(clientKeyCheck(near)(near));
    editSettings([&](Settings& s) { s.remotePublicKey = near; });
    EXPECT_FALSE(clientKeys_.keyCheck(mine));
    EXPECT_TRUE(clientKeys_.keyCheck(near));
}

TEST_F(HandshakeTest, NonceExchangeAgreesWithAndWithoutCipher) {
    Bytes key(32);
    randomBytes(key);
    const CipherPtr cipher = newCipher(key);
    // The cast gives both list elements the same type; with a bare nullptr the element type of the
    // braced list could not be deduced.
    for (const AeadCipher* c : {static_cast<const AeadCipher*>(nullptr), cipher.get()}) {
        SCOPED_TRACE(c ? "cipher" : "plain");
        auto [a, b] = makeMemoryPipe();
        runAsync([&, a = a.get(), b = b.get()]() -> asio::awaitable<void> {
            seqPair pa, pb;
            // Messages are checked against a key only in the run with a cipher, so both ways of
            // calling the exchange are covered.
            const std::optional<ByteSpan> verifyKey =
                c ? std::optional<ByteSpan>(keys_.publicKey) : std::nullopt;
            auto x = qelExchangeNonce(*a, seal_, nonce_, pa, c, verifyKey);
            auto y = qelExchangeNonce(*b, seal_, nonce_, pb, c, verifyKey);
            auto [na, nb] = co_await both(std::move(x), std::move(y));
            CO_ASSERT(na.has_value());
            EXPECT_EQ(na, nb);
            EXPECT_NE(*na, MessageNonce{});
            // One message goes each way: this end sent number 0 and now stands at Seq 1, and the
            // last number it accepted is 0.
            EXPECT_EQ(pa.Seq, 1u);
            EXPECT_EQ(pa.Lseq, 0u);
        });
    }
}

// The expected size is 16, so the first two cases miss it by one byte on either side. The third
// has the right size but is sealed under a nonce the reader does not use, so it must fail when it
// is opened.
TEST_F(HandshakeTest, NonceExchangeRefusesWrongSizesAndNonces) {
    // The peer sends 15 bytes, 17 bytes, or 16 bytes under another message nonce.
    const Bytes otherNonce = test::nonceOf(0x32);
    struct Case {
        std::size_t size;
        const Bytes* nonce;
    } cases[] = {{15, &nonce_}, {17, &nonce_}, {16, &otherNonce}};
    for (const auto& c : cases) {
        auto [a, b] = makeMemoryPipe();
        runAsync([&, a = a.get(), b = b.get()]() -> asio::awaitable<void> {
            seqPair pa, pb;
            const Bytes bytes(c.size, 1);
            // The peer's message is already in the pipe before the exchange starts, so the two
            // ends need not run at once here.
            const bool sent = co_await qelWrite(*b, seal_, bytes, *c.nonce, pb, nullptr);
            EXPECT_TRUE(sent);
            const auto got = co_await qelExchangeNonce(*a, seal_, nonce_, pa, nullptr, std::nullopt);
            EXPECT_FALSE(got.has_value());
        });
    }
}

// Each end sends three messages, its public key, a challenge and a signature, numbered 0 to 2.
// That leaves Seq at 3 and Lseq at 2. Both ends use the same key set, so each must report that
// same public key as its peer's.
TEST_F(HandshakeTest, AuthenticationSucceedsBothWays) {
    runAsync([&]() -> asio::awaitable<void> {
        seqPair pa, pb;
        auto client = auth(*a_, pa, clientKeys_.keyCheck);
        auto server = auth(*b_, pb, serverKeys_.keyCheck);
        auto [ka, kb] = co_await both(std::move(client), std::move(server));
        EXPECT_EQ(ka, toPeerKey(keys_.publicKey));
        EXPECT_EQ(kb, toPeerKey(keys_.publicKey));
        EXPECT_EQ(pa.Seq, 3u);
        EXPECT_EQ(pa.Lseq, 2u);
        EXPECT_EQ(pb.Seq, 3u);
    });
    EXPECT_TRUE(logLines().empty());
}

TEST_F(HandshakeTest, RefusedKeyLogsOnceAndFails) {
    Bytes near = keys_.publicKey;
    near.back() ^= 1;
    // Only the key the client expects is changed. The server still announces its real one, so the
    // refusal happens at the client.
    editSettings([&](Settings& s) { s.remotePublicKey = near; });
    runAsync([&]() -> asio::awaitable<void> {
        seqPair pa, pb;
        auto client = auth(*a_, pa, clientKeys_.keyCheck);
        auto server = auth(*b_, pb, serverKeys_.keyCheck);
        auto [ka, kb] = co_await both(std::move(client), std::move(server));
        EXPECT_FALSE(ka.has_value());
        EXPECT_FALSE(kb.has_value());  // its read of the client's challenge ends with the stream
    });
    const auto lines = logLines();
    // One line, not two: the server fails as well, but because the stream ended and not because it
    // refused a key, and that is not logged. The check also guards the access to lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" warning: remote public key validation failed\n"), std::string::npos);
}

// Announcing a key is not enough: the signature over the challenge has to come from its private
// half. The cheating end still succeeds, as the honest end answers its challenge correctly and
// sends that signature before it fails.
TEST_F(HandshakeTest, SignatureByAnotherKeyFailsTheOtherEnd) {
    const auto other = test::newKeySet();
    runAsync([&]() -> asio::awaitable<void> {
        seqPair pa, pb;
        // b announces the configured key but answers the challenge with another one.
        auto honest = auth(*a_, pa, serverKeys_.keyCheck);
        auto cheat = auth(*b_, pb, clientKeys_.keyCheck, keys_.publicKey, other.privateKey);
        auto [ka, kb] = co_await both(std::move(honest), std::move(cheat));
        EXPECT_FALSE(ka.has_value());
        EXPECT_TRUE(kb.has_value());
    });
    // The warning belongs to the key check, which passed here; a bad signature fails without a
    // line.
    EXPECT_TRUE(logLines().empty());
}

// A key of the wrong length fails before the check that would log a refusal, so unlike
// RefusedKeyLogsOnceAndFails this leaves the log empty.
TEST_F(HandshakeTest, PeerKeyOfWrongSizeFailsWithoutLogging) {
    for (std::size_t size : {31u, 33u}) {
        SCOPED_TRACE(size);
        auto [a, b] = makeMemoryPipe();
        runAsync([&, a = a.get(), b = b.get()]() -> asio::awaitable<void> {
            seqPair pa, pb;
            Bytes odd = keys_.publicKey;
            // Cuts the last byte off for 31 or adds a zero byte for 33; the other bytes remain
            // those of the accepted key.
            odd.resize(size, 0);
            auto honest = auth(*a, pa, serverKeys_.keyCheck);
            auto peer = auth(*b, pb, clientKeys_.keyCheck, odd);
            auto [ka, kb] = co_await both(std::move(honest), std::move(peer));
            EXPECT_FALSE(ka.has_value());
            EXPECT_FALSE(kb.has_value());
        });
    }
    EXPECT_TRUE(logLines().empty());
}

// The right sizes are 16 for the challenge and 64 for the signature. Each case moves one of them
// by a single byte and leaves the other correct.
TEST_F(HandshakeTest, ChallengeOrSignatureOfWrongSizeFails) {
    struct Case {
        std::size_t challenge, signature;
    } cases[] = {{15, 64}, {17, 64}, {16, 63}, {16, 65}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.challenge) + "/" + std::to_string(c.signature));
        auto [a, b] = makeMemoryPipe();
        runAsync([&, a = a.get(), b = b.get()]() -> asio::awaitable<void> {
            seqPair pa;
            auto honest = auth(*a, pa, serverKeys_.keyCheck);
            // A scripted peer: right key, then the sizes of the case.
            auto script = [&](ByteStream& s) -> asio::awaitable<std::optional<int>> {
                seqPair pb;
                qelPacket r1, r2;
                bool ok = co_await qelWrite(s, seal_, keys_.publicKey, nonce_, pb, nullptr);
                if (!ok) co_return std::nullopt;
                const auto key = co_await qelReadInto(s, r1, buffer_, nonce_, pb, nullptr, std::nullopt);
                if (!key) co_return std::nullopt;
                const Bytes challenge(c.challenge, 5);
                ok = co_await qelWrite(s, seal_, challenge, nonce_, pb, nullptr);
                if (!ok) co_return std::nullopt;
                const auto theirs = co_await qelReadInto(s, r2, buffer_, nonce_, pb, nullptr, std::nullopt);
                if (!theirs) co_return std::nullopt;
                const Bytes signature(c.signature, 6);
                ok = co_await qelWrite(s, seal_, signature, nonce_, pb, nullptr);
                co_return ok ? std::optional<int>(1) : std::nullopt;
            };
            auto peer = script(*b);
            auto [ka, done] = co_await both(std::move(honest), std::move(peer));
            // Only the honest end is checked. How far the script gets depends on when that end
            // closes the stream, so done is not compared with anything.
            EXPECT_FALSE(ka.has_value());
        });
    }
}

TEST_F(HandshakeTest, KeyAgreementGivesEqualSecrets) {
    runAsync([&]() -> asio::awaitable<void> {
        seqPair pa, pb;
        qelPacket ra, rb;
        // Both ends read at the same time, so sharing buffer_ would let one overwrite the message
        // the other is opening.
        Bytes bufferB(kReadBufferSize);
        auto x = qelHandshakeInto(*a_, seal_, ra, buffer_, nonce_, pa, nullptr, keys_.publicKey);
        auto y = qelHandshakeInto(*b_, seal_, rb, bufferB, nonce_, pb, nullptr, keys_.publicKey);
        auto [sa, sb] = co_await both(std::move(x), std::move(y));
        CO_ASSERT(sa.has_value());
        EXPECT_EQ(sa, sb);
        // Two messages go each way, the encapsulation key and then the ciphertext.
        EXPECT_EQ(pa.Seq, 2u);
        EXPECT_EQ(pa.Lseq, 1u);

        // The secrets key ciphers that understand each other.
        const CipherPtr ca = newCipher(*sa), cb = newCipher(*sb);
        // The pairs carry on under the new ciphers instead of starting again: pa sends number 2,
        // which follows the Lseq of 1 that pb holds.
        const auto got = co_await passHello(nonce_, pa, ca.get(), nonce_, pb, cb.get());
        EXPECT_EQ(got, kHello);
    });
}

// A scripted key-agreement peer: sends `ekSize` bytes of its real key (or the key
// padded/cut), then its ciphertext cut to `ctSize` or with one byte altered.
struct KemPeer {
    // The defaults describe an honest peer; a test changes just the field it is about. Sizes above
    // the default are filled up with zero bytes.
    std::size_t ekSize = kMlKemEncapsulationKeySize;
    std::size_t ctSize = kMlKemCiphertextSize;
    bool alterCiphertext = false;
};

asio::awaitable<std::optional<SharedSecret>> kemPeer(ByteStream& s, const SealParams& seal, const Bytes& nonce,
                                                     KemPeer how) {
    // The parameter how is taken by value because the body runs only once the coroutine is
    // awaited, when a temporary given by the caller would be gone. The pair is local, so a caller
    // that continues on the stream has to set up its numbers again as {2, 1}: two messages sent,
    // number 1 accepted last.
    seqPair pair;
    qelPacket record;
    Bytes buffer(kReadBufferSize);
    const MlKemKeyPair keys = mlkemGenerateKeyPair();
    Bytes ek(keys.ek.begin(), keys.ek.end());
    ek.resize(how.ekSize, 0);
    bool ok = co_await qelWrite(s, seal, ek, nonce, pair, nullptr);
    const auto peerEk = co_await qelReadInto(s, record, buffer, nonce, pair, nullptr, std::nullopt);
    if (!ok || !peerEk) co_return std::nullopt;
    // Both ends encapsulate to the other's key, so the agreement yields two shared keys, one for
    // each direction.
    const auto mine = mlkemEncapsulate(*peerEk);
    Bytes ct(mine->ciphertext.begin(), mine->ciphertext.end());
    ct.resize(how.ctSize, 0);
    // The length stays correct, so the change passes the size check. The sharedKey kept on this
    // side is the original one, and the two ends therefore end up with different secrets.
    if (how.alterCiphertext) ct[100] ^= 0x01;
    ok = co_await qelWrite(s, seal, ct, nonce, pair, nullptr);
    const auto peerCt = co_await qelReadInto(s, record, buffer, nonce, pair, nullptr, std::nullopt);
    if (!ok || !peerCt) co_return std::nullopt;
    const auto theirs = mlkemDecapsulate(keys.dk, *peerCt);
    SharedSecret secret;
    // XOR gives the same result in either order, so both ends reach one secret although what is
    // mine here is theirs there.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = mine->sharedKey[i] ^ (*theirs)[i];
    co_return secret;
}

TEST_F(HandshakeTest, KeyAgreementRefusesWrongSizes) {
    // The correct sizes are 1184 for the key and 1088 for the ciphertext. Each case is one byte
    // off in one of them.
    const KemPeer cases[] = {{.ekSize = 1183}, {.ekSize = 1185}, {.ctSize = 1087}, {.ctSize = 1089}};
    for (const auto& how : cases) {
        SCOPED_TRACE(std::to_string(how.ekSize) + "/" + std::to_string(how.ctSize));
        auto [a, b] = makeMemoryPipe();
        runAsync([&, a = a.get(), b = b.get()]() -> asio::awaitable<void> {
            seqPair pa;
            qelPacket record;
            auto honest = qelHandshakeInto(*a, seal_, record, buffer_, nonce_, pa, nullptr, std::nullopt);
            // After a refused key the honest end sends no ciphertext. Closing its stream ends the
            // read in which the peer would otherwise wait for it.
            auto closing = closingOnFailure(std::move(honest), *a);
            auto peer = kemPeer(*b, seal_, nonce_, how);
            auto [mine, theirs] = co_await both(std::move(closing), std::move(peer));
            EXPECT_FALSE(mine.has_value());
        });
    }
}

// ML-KEM decapsulation does not report an altered ciphertext but returns a different key. Both
// ends therefore finish the agreement with a secret, and the difference first shows when one tries
// to open a message from the other.
TEST_F(HandshakeTest, AlteredCiphertextShowsAtTheFirstMessageUnderTheNewCipher) {
    runAsync([&]() -> asio::awaitable<void> {
        seqPair pa;
        qelPacket record;
        auto honest = qelHandshakeInto(*a_, seal_, record, buffer_, nonce_, pa, nullptr, std::nullopt);
        auto peer = kemPeer(*b_, seal_, nonce_, {.alterCiphertext = true});
        auto [mine, theirs] = co_await both(std::move(honest), std::move(peer));
        CO_ASSERT(mine.has_value());  // decapsulation gives the implicit-rejection key
        CO_ASSERT(theirs.has_value());
        EXPECT_NE(mine, theirs);
        const CipherPtr ca = newCipher(*mine), cb = newCipher(*theirs);
        // Continues the numbering used inside kemPeer. With these numbers correct, the differing
        // keys are the only reason for the message to be refused.
        seqPair pb{2, 1};
        const auto got = co_await passHello(nonce_, pa, ca.get(), nonce_, pb, cb.get());
        EXPECT_FALSE(got.has_value());
    });
}

// The ends of both handshakes: the nonce exchange runs under the agreed key, so
// an altered ciphertext ends the agreement itself instead of a later message.
TEST_F(HandshakeTest, AgreeKeyAndNonceExchangesTheNonceUnderTheNewKey) {
    runAsync([&]() -> asio::awaitable<void> {
        seqPair pa, pb;
        qelPacket ra, rb;
        Bytes bufferB(kReadBufferSize);
        auto x = agreeKeyAndNonce(*a_, seal_, ra, buffer_, nonce_, pa, nullptr, keys_.publicKey);
        auto y = agreeKeyAndNonce(*b_, seal_, rb, bufferB, nonce_, pb, nullptr, keys_.publicKey);
        auto [ka, kb] = co_await both(std::move(x), std::move(y));
        CO_ASSERT(ka.has_value() && kb.has_value());
        EXPECT_EQ(ka->nonce, kb->nonce);
        // The two messages of the key agreement and the one of the nonce exchange make three, so
        // the next number is 3.
        EXPECT_EQ(pa.Seq, 3u);
        EXPECT_EQ(pa.Lseq, 2u);
        // From here on both the cipher and the message nonce are the agreed ones; nonce_ is no
        // longer used.
        const auto got = co_await passHello(ka->nonce, pa, ka->cipher.get(), kb->nonce, pb, kb->cipher.get());
        EXPECT_EQ(got, kHello);
    });

    // Against a peer that takes the three steps one by one: the same wire, and an
    // altered ciphertext fails both ends.
    for (const bool altered : {false, true}) {
        SCOPED_TRACE(altered ? "altered ciphertext" : "honest peer");
        auto [a, b] = makeMemoryPipe();
        runAsync([&, a = a.get(), b = b.get()]() -> asio::awaitable<void> {
            seqPair pa;
            qelPacket record;
            auto honest = agreeKeyAndNonce(*a, seal_, record, buffer_, nonce_, pa, nullptr, std::nullopt);
            auto closing = closingOnFailure(std::move(honest), *a);
            auto stepwise = [&](ByteStream& s) -> asio::awaitable<std::optional<MessageNonce>> {
                // Needs a secret from kemPeer even in the altered case, so that the run gets as
                // far as the nonce exchange, where the differing keys come to light.
                const auto secret = co_await kemPeer(s, seal_, nonce_, {.alterCiphertext = altered});
                if (!secret) co_return std::nullopt;
                const CipherPtr cipher = newCipher(*secret);
                seqPair pair{2, 1};
                // The nonce message is already encrypted with the new cipher but still sealed
                // under the old nonce_, because the new nonce is only known once this step ends.
                co_return co_await qelExchangeNonce(s, seal_, nonce_, pair, cipher.get(), std::nullopt);
            };
            auto [mine, theirs] = co_await both(std::move(closing), stepwise(*b));
            // With an altered ciphertext each end receives a nonce message encrypted under a key
            // it does not have, so neither may report success.
            EXPECT_EQ(mine.has_value(), !altered);
            EXPECT_EQ(theirs.has_value(), !altered);
            if (mine && theirs) {
                EXPECT_EQ(mine->nonce, *theirs);
            }
        });
    }
}

}  // namespace
}  // namespace qel
