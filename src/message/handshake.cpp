/*
 * Runs the opening exchange between two ends over sealed frames: identity shown by signed
 * challenges, agreement on a shared secret, and agreement on a nonce. The routines are symmetric:
 * an end sends its part, then reads the peer's, and where both contribute a value the XOR of the
 * two is the result, equal on either side. The same seqPair goes through the writes and reads in
 * turn, so both ends must call the routines in the same order. A failed step ends the routine with
 * an empty result.
 */
#include "message/handshake.h"

// g++ 12 with the sanitizers at -O1 wrongly reports Asio's coroutine frames, which
// have a class-specific operator new and delete, as mismatched here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>

#include "config/settings.h"
#include "crypto/ed25519.h"
#include "crypto/mlkem768.h"
#include "crypto/random.h"
#include "message/framing.h"
#include "util/log.h"
#include "util/worker_pool.h"

namespace qel {
namespace {

constexpr std::size_t kChallengeSize = 16;

// A fresh read buffer for one block; records stay fresh per read, since fields a
// message does not carry would otherwise keep an earlier message's values.
struct ReadBuffer {
    // Left uninitialised, since a read overwrites the part it uses. The size equals the largest
    // accepted frame length, so the buffer itself never causes a refusal.
    std::unique_ptr<std::uint8_t[]> bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    std::span<std::uint8_t> span() { return {bytes.get(), kReadBufferSize}; }
};

// Both inputs must hold at least N bytes, as nothing is checked here. The order of the operands
// does not matter, which lets the two ends swap them: 0x3c with 0x0f gives 0x33 either way.
template <std::size_t N>
std::array<std::uint8_t, N> xorOf(ByteSpan a, ByteSpan b) {
    std::array<std::uint8_t, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = a[i] ^ b[i];
    return out;
}

}  // namespace

// Gathers the differences of all byte pairs by OR, so the loop runs to the end wherever the first
// mismatch lies; only a difference in length returns early. Two empty spans count as equal.
bool keysEqual(ByteSpan a, ByteSpan b) {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    // Keep the compiler from turning the loop into an early exit.
    volatile std::uint8_t result = diff;
    return result == 0;
}

KeyCheck clientKeyCheck(Bytes remotePublicKey) {
    // The key is moved into the closure, so the check does not depend on the settings it came from
    // staying alive.
    return [key = std::move(remotePublicKey)](ByteSpan peerKey) { return keysEqual(peerKey, key); };
}

KeyCheck serverKeyCheck(std::vector<Bytes> clients) {
    return [clients = std::move(clients)](ByteSpan peerKey) {
        // With an empty list the loop body does not run and the peer is refused.
        for (const Bytes& client : clients)
            if (keysEqual(peerKey, client)) return true;
        return false;
    };
}

HandshakeKeys clientHandshakeKeys(const Settings& settings) {
    return HandshakeKeys{sealParamsOf(settings), settings.publicKey, clientKeyCheck(settings.remotePublicKey)};
}

// Differs from clientHandshakeKeys only in the check, which accepts a match with one of several
// keys instead of a single one.
HandshakeKeys serverHandshakeKeys(const Settings& settings) {
    return HandshakeKeys{sealParamsOf(settings), settings.publicKey, serverKeyCheck(settings.clients)};
}

// Both ends write before they read, so the stream must take a whole frame while the peer is not
// yet reading.
asio::awaitable<std::optional<MessageNonce>> qelExchangeNonce(ByteStream& stream, const SealParams& seal,
                                                              ByteSpan nonce, seqPair& pair,
                                                              const AeadCipher* cipher,
                                                              std::optional<ByteSpan> verifyKey) {
    MessageNonce mine;
    randomBytes(mine);
    const ByteSpan mineBytes(mine);
    const bool sent = co_await qelWrite(stream, seal, mineBytes, nonce, pair, cipher);
    if (!sent) co_return std::nullopt;

    ReadBuffer buffer;
    qelPacket record;
    const auto peer = co_await qelReadInto(stream, record, buffer.span(), nonce, pair, cipher, verifyKey);
    // The size has to be settled before the XOR, which reads 16 bytes of the peer's payload
    // without a check of its own.
    if (!peer || peer->size() != mine.size()) co_return std::nullopt;
    co_return xorOf<16>(mine, *peer);
}

// Three rounds, each a write followed by a read: keys, challenges, signatures. The peer's key is
// at first only a claim; it is returned once the check has accepted it and the peer's signature
// over this end's challenge verifies under it.
asio::awaitable<std::optional<PeerKey>> qelAuth(ByteStream& stream, const SealParams& seal, ByteSpan publicKey,
                                                ByteSpan privateKey, KeyCheck check, ByteSpan nonce, seqPair& pair,
                                                const AeadCipher* cipher) {
    ReadBuffer buffer;

    // 1. Keys.
    bool sent = co_await qelWrite(stream, seal, publicKey, nonce, pair, cipher);
    if (!sent) co_return std::nullopt;
    qelPacket keyRecord;
    // No verify key is passed because the peer's key is what this read brings; the two later reads
    // pass the accepted key.
    const auto claimed = co_await qelReadInto(stream, keyRecord, buffer.span(), nonce, pair, cipher, std::nullopt);
    if (!claimed || claimed->size() != PeerKey{}.size()) co_return std::nullopt;
    PeerKey peerKey;
    std::copy(claimed->begin(), claimed->end(), peerKey.begin());
    // An empty check refuses as well, so leaving it out cannot admit a peer.
    if (!check || !check(peerKey)) {
        logLine(kKeyRefusedLog);
        co_return std::nullopt;
    }
    // A view of peerKey, which must therefore stay in place and unchanged until the signature has
    // been verified.
    const ByteSpan verifyKey(peerKey);

    // 2. Challenges.
    std::array<std::uint8_t, kChallengeSize> challenge;
    // Drawn anew for each run, so a signature made over an earlier run's challenge does not fit
    // this one.
    randomBytes(challenge);
    const ByteSpan challengeBytes(challenge);
    sent = co_await qelWrite(stream, seal, challengeBytes, nonce, pair, cipher);
    if (!sent) co_return std::nullopt;
    qelPacket challengeRecord;
    const auto peerChallenge =
        co_await qelReadInto(stream, challengeRecord, buffer.span(), nonce, pair, cipher, verifyKey);
    // The peer chooses the bytes signed below; this holds their number to exactly 16.
    if (!peerChallenge || peerChallenge->size() != kChallengeSize) co_return std::nullopt;

    // 3. Signatures over the peer's challenge.
    auto sign = [&]() -> std::optional<std::array<std::uint8_t, kEd25519SignatureSize>> {
        std::array<std::uint8_t, kEd25519SignatureSize> sig;
        if (!ed25519Sign(privateKey, *peerChallenge, sig)) return std::nullopt;
        return sig;
    };
    const auto signature = co_await offload(std::move(sign));
    if (!signature) co_return std::nullopt;
    const ByteSpan signatureBytes(*signature);
    sent = co_await qelWrite(stream, seal, signatureBytes, nonce, pair, cipher);
    if (!sent) co_return std::nullopt;
    qelPacket signatureRecord;
    const auto peerSignature =
        co_await qelReadInto(stream, signatureRecord, buffer.span(), nonce, pair, cipher, verifyKey);
    if (!peerSignature || peerSignature->size() != kEd25519SignatureSize) co_return std::nullopt;
    // Checked against the challenge this end sent, whereas the signature sent above covers the one
    // the peer sent. Mixing up the two would make an honest exchange fail.
    auto verify = [&] { return ed25519Verify(verifyKey, challengeBytes, *peerSignature); };
    const bool verified = co_await offload(std::move(verify));
    if (!verified) co_return std::nullopt;
    co_return peerKey;
}

namespace {

// ML-KEM-768 both ways; `finish(secret)`, which returns a std::optional, runs in
// the pool job that decapsulates and its result is the agreement's. Each step
// shares its job with the sealing or opening next to it: generate and seal; open,
// encapsulate and seal; open, decapsulate and finish.
template <class Finish>
auto agreeKey(ByteStream& stream, const SealParams& seal, qelPacket& record, std::span<std::uint8_t> buffer,
              ByteSpan nonce, seqPair& pair, const AeadCipher* cipher, std::optional<ByteSpan> verifyKey,
              Finish finish)
    -> asio::awaitable<std::invoke_result_t<Finish&, const SharedSecret&>> {
    using Result = std::invoke_result_t<Finish&, const SharedSecret&>;
    // Filled by the first job and needed again by the last, which decapsulates with dk, so it
    // belongs to the coroutine and not to a job.
    std::unique_ptr<MlKemKeyPair> keys;
    auto generate = [&] {
        keys = std::make_unique<MlKemKeyPair>(mlkemGenerateKeyPair());
        return detail::sealFrame(seal, ByteSpan(keys->ek), nonce, pair, cipher);
    };
    const std::optional<Bytes> ekFrame = co_await offload(std::move(generate));
    if (!ekFrame) co_return Result();
    const ByteSpan ekBytes(*ekFrame);
    bool sent = co_await detail::writeFrame(stream, ekBytes);
    if (!sent) co_return Result();

    // Set by encapsulate and read by decapsulate. A failed encapsulation returns before the second
    // read, so the value is in place whenever decapsulate runs.
    MlKemSharedKey mine;
    auto encapsulate = [&](const Bytes& peerEk) -> std::optional<Bytes> {
        // Returning none here makes qelReadThen give none, and the agreement ends before a
        // ciphertext is sent.
        if (peerEk.size() != kMlKemEncapsulationKeySize) return std::nullopt;
        const std::optional<MlKemEncapsulation> encapsulation = mlkemEncapsulate(peerEk);
        if (!encapsulation) return std::nullopt;
        mine = encapsulation->sharedKey;
        return detail::sealFrame(seal, ByteSpan(encapsulation->ciphertext), nonce, pair, cipher);
    };
    const std::optional<Bytes> ciphertextFrame =
        co_await qelReadThen(stream, record, buffer, nonce, pair, cipher, verifyKey, std::move(encapsulate));
    if (!ciphertextFrame) co_return Result();
    const ByteSpan ciphertextBytes(*ciphertextFrame);
    sent = co_await detail::writeFrame(stream, ciphertextBytes);
    if (!sent) co_return Result();

    auto decapsulate = [&](const Bytes& peerCiphertext) -> Result {
        if (peerCiphertext.size() != kMlKemCiphertextSize) return Result();
        // An altered ciphertext still yields a key, but a different one, so the test below does
        // not notice it. The ends then hold unequal secrets, which shows only when one of them is
        // used.
        const std::optional<MlKemSharedKey> theirs = mlkemDecapsulate(keys->dk, peerCiphertext);
        if (!theirs) return Result();
        // Two secrets go into the result, one from each direction. If this end encapsulated a and
        // the peer b, this end computes a ^ b and the peer b ^ a, the same 32 bytes.
        return finish(xorOf<32>(mine, *theirs));
    };
    co_return co_await qelReadThen(stream, record, buffer, nonce, pair, cipher, verifyKey, std::move(decapsulate));
}

}  // namespace

asio::awaitable<std::optional<SharedSecret>> qelHandshakeInto(ByteStream& stream, const SealParams& seal,
                                                              qelPacket& record, std::span<std::uint8_t> buffer,
                                                              ByteSpan nonce, seqPair& pair,
                                                              const AeadCipher* cipher,
                                                              std::optional<ByteSpan> verifyKey) {
    // Only wraps the secret, because agreeKey expects its finishing step to return an optional.
    auto keep = [](const SharedSecret& secret) { return std::optional<SharedSecret>(secret); };
    co_return co_await agreeKey(stream, seal, record, buffer, nonce, pair, cipher, verifyKey, keep);
}

asio::awaitable<std::optional<AgreedKey>> agreeKeyAndNonce(ByteStream& stream, const SealParams& seal,
                                                           qelPacket& record, std::span<std::uint8_t> buffer,
                                                           ByteSpan nonce, seqPair& pair, const AeadCipher* cipher,
                                                           std::optional<ByteSpan> verifyKey) {
    // This end's nonce is sealed under the new key in the job that agrees on it.
    MessageNonce mine;
    randomBytes(mine);
    // Set on the pool by sealNonce and used again for the last read. A nonce frame exists only if
    // the cipher was made, so it is not null there.
    CipherPtr agreed;
    auto sealNonce = [&](const SharedSecret& secret) -> std::optional<Bytes> {
        agreed = newCipher(secret);
        if (!agreed) return std::nullopt;
        // The switch of keys happens at this frame: everything up to the ciphertexts went under
        // `cipher`, the nonces go under the new one. The counters in pair carry on without a
        // reset.
        return detail::sealFrame(seal, ByteSpan(mine), nonce, pair, agreed.get());
    };
    const std::optional<Bytes> nonceFrame =
        co_await agreeKey(stream, seal, record, buffer, nonce, pair, cipher, verifyKey, sealNonce);
    if (!nonceFrame) co_return std::nullopt;
    const ByteSpan nonceBytes(*nonceFrame);
    const bool sent = co_await detail::writeFrame(stream, nonceBytes);
    if (!sent) co_return std::nullopt;

    qelPacket nonceRecord;  // fresh, as qelExchangeNonce reads it
    // Opening with the new cipher also tests the agreement, since a peer that reached another
    // secret sealed its nonce under another key and the open fails.
    const auto peer = co_await qelReadInto(stream, nonceRecord, buffer, nonce, pair, agreed.get(), verifyKey);
    if (!peer || peer->size() != mine.size()) co_return std::nullopt;
    // Ownership of the new cipher passes to the caller together with the combined nonce.
    co_return AgreedKey{std::move(agreed), xorOf<16>(mine, *peer)};
}

}  // namespace qel
