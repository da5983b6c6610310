// Sealing and opening a 1500-byte relay payload (random pad, AES-GCM envelope,
// signature verified) next to a bare Ed25519 signature and verification over the
// same number of bytes as the message's signed part, measured in the same run.
// Random payloads stand for compressed data, text payloads for compressible data.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "message/seal.h"
#include "message/zstd_codec.h"

namespace qel {
namespace {

constexpr std::size_t kPayloadSize = 1500;
constexpr std::size_t kSamples = 256;

struct Setup {
    Ed25519KeyPair keys;
    CipherPtr cipher;
    SealParams seal;  // signs with `keys`, pads
    Bytes nonce = Bytes(kMessageNonceSize, 0x61);
    std::vector<Bytes> randomPayloads, textPayloads;
    std::vector<Bytes> randomSealed, textSealed;  // every one carries Seq 0
    std::size_t signedSize = 0;                    // mean signed part of a random-payload message

    Setup() {
        keys = *generateEd25519KeyPair();
        Bytes key(32);
        randomBytes(key);
        cipher = newCipher(key);
        seal.privateKey.assign(keys.privateKey.begin(), keys.privateKey.end());

        const std::string words = "GET /index.html HTTP/1.1 Host: example.com Accept: text/html; q=0.9 ";
        std::size_t total = 0;
        for (std::size_t i = 0; i < kSamples; ++i) {
            Bytes r(kPayloadSize), t(kPayloadSize);
            randomBytes(r);
            for (std::size_t k = 0; k < t.size(); ++k) t[k] = static_cast<std::uint8_t>(words[(k * 7 + i) % words.size()]);
            seqPair p1, p2;
            randomSealed.push_back(*qelSeal(seal, r, nonce, p1, cipher.get()));
            textSealed.push_back(*qelSeal(seal, t, nonce, p2, cipher.get()));
            total += randomSealed.back().size() - kGcmNonceSize - kGcmTagSize - kSignatureSize;
            randomPayloads.push_back(std::move(r));
            textPayloads.push_back(std::move(t));
        }
        signedSize = total / kSamples;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Bare signatures over as many different messages as the sealing benchmarks use:
// verification time varies with the signature, so one fixed message would make a
// biased baseline.
struct BareMessages {
    std::vector<Bytes> messages;
    std::vector<std::array<std::uint8_t, kSignatureSize>> signatures;
    explicit BareMessages(const Setup& s) {
        for (std::size_t i = 0; i < kSamples; ++i) {
            Bytes m(s.signedSize);
            randomBytes(m);
            std::array<std::uint8_t, kSignatureSize> sig;
            ed25519Sign(s.keys.privateKey, m, sig);
            messages.push_back(std::move(m));
            signatures.push_back(sig);
        }
    }
};

BareMessages& bare() {
    static BareMessages b(setup());
    return b;
}

void BM_Ed25519Sign(benchmark::State& state) {
    auto& s = setup();
    auto& b = bare();
    std::array<std::uint8_t, kSignatureSize> sig;
    std::size_t i = 0;
    for (auto _ : state) {
        ed25519Sign(s.keys.privateKey, b.messages[i++ % kSamples], sig);
        benchmark::DoNotOptimize(sig);
    }
    state.counters["bytes"] = static_cast<double>(s.signedSize);
}

void BM_Ed25519Verify(benchmark::State& state) {
    auto& s = setup();
    auto& b = bare();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % kSamples;
        benchmark::DoNotOptimize(ed25519Verify(s.keys.publicKey, b.messages[k], b.signatures[k]));
    }
    state.counters["bytes"] = static_cast<double>(s.signedSize);
}

void sealBench(benchmark::State& state, const std::vector<Bytes>& payloads) {
    auto& s = setup();
    seqPair pair;
    std::size_t i = 0;
    for (auto _ : state) {
        auto sealed = qelSeal(s.seal, payloads[i++ % kSamples], s.nonce, pair, s.cipher.get());
        benchmark::DoNotOptimize(sealed);
    }
}

void openBench(benchmark::State& state, const std::vector<Bytes>& messages) {
    auto& s = setup();
    qelPacket record;
    std::size_t i = 0;
    for (auto _ : state) {
        seqPair pair;  // every sample carries Seq 0, which a fresh pair accepts
        auto payload = qelOpenInto(messages[i++ % kSamples], record, s.nonce, pair, s.cipher.get(), s.keys.publicKey);
        if (!payload) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(payload);
    }
}

// The parts of sealing and opening, to see where the time over a bare signature goes.
void BM_PartZstdCompress(benchmark::State& state) {
    auto& s = setup();
    Bytes record(s.signedSize - 15);
    randomBytes(record);
    for (auto _ : state) benchmark::DoNotOptimize(zstdCompress(record));
}

void BM_PartZstdDecompress(benchmark::State& state) {
    auto& s = setup();
    Bytes record(s.signedSize - 15);
    randomBytes(record);
    const Bytes frame = zstdCompress(record);
    for (auto _ : state) benchmark::DoNotOptimize(zstdDecompressScratch(frame));
}

void BM_PartGcmSeal(benchmark::State& state) {
    auto& s = setup();
    Bytes data(s.signedSize + kSignatureSize);
    randomBytes(data);
    for (auto _ : state) benchmark::DoNotOptimize(cipherSeal(*s.cipher, data));
}

void BM_PartPad(benchmark::State& state) {
    std::array<std::uint8_t, kMaxPadSize> pad;
    for (auto _ : state) {
        const auto n = static_cast<std::size_t>(randInt(0, kMaxPadSize));
        randomBytes(std::span(pad.data(), n));
        benchmark::DoNotOptimize(pad);
    }
}

void BM_QelSealRandom(benchmark::State& state) { sealBench(state, setup().randomPayloads); }
void BM_QelOpenRandom(benchmark::State& state) { openBench(state, setup().randomSealed); }
void BM_QelSealText(benchmark::State& state) { sealBench(state, setup().textPayloads); }
void BM_QelOpenText(benchmark::State& state) { openBench(state, setup().textSealed); }

BENCHMARK(BM_Ed25519Sign);
BENCHMARK(BM_QelSealRandom);
BENCHMARK(BM_QelSealText);
BENCHMARK(BM_Ed25519Verify);
BENCHMARK(BM_QelOpenRandom);
BENCHMARK(BM_QelOpenText);
BENCHMARK(BM_PartZstdCompress);
BENCHMARK(BM_PartZstdDecompress);
BENCHMARK(BM_PartGcmSeal);
BENCHMARK(BM_PartPad);

}  // namespace
}  // namespace qel

BENCHMARK_MAIN();
