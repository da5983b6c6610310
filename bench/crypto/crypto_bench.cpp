// Crypto layer benchmarks: signatures (libsodium beside OpenSSL), AES-GCM,
// the nonce generator beside OpenSSL's RAND_bytes, and ML-KEM-768.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/ed25519.h"
#include "crypto/mlkem768.h"
#include "crypto/random.h"

namespace qel {
namespace {

// Times crypto operations one by one, mostly with a libsodium-style wrapper call next to a direct
// OpenSSL call doing the same job. Work that should not count, such as making keys, filling
// messages or sealing the input of an open, is done ahead of the `for (auto _ : state)` loop,
// because the library times only that loop. Results pass through DoNotOptimize or ClobberMemory so
// that the compiler cannot drop the work as unused. The benchmarks share no state: each builds its
// own keys and buffers, so they can run in any order or be filtered.
constexpr std::size_t kSignedSize = 1600;
constexpr std::size_t kDatagramSize = 1500;

Bytes pattern(std::size_t n) {
    Bytes b(n);
    // The cast keeps the low 8 bits: i = 36 gives 252 and i = 37 gives 259, stored as 3. As 7 is
    // odd, the bytes repeat only after 256 positions.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

// ---- Ed25519 ----

void BM_Ed25519Sign_Sodium(benchmark::State& state) {
    Ed25519KeyPair kp = *generateEd25519KeyPair();
    Bytes msg = pattern(kSignedSize);
    std::array<std::uint8_t, kEd25519SignatureSize> sig;
    for (auto _ : state) {
        bool ok = ed25519Sign(kp.privateKey, msg, sig);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_Ed25519Sign_Sodium);

void BM_Ed25519Verify_Sodium(benchmark::State& state) {
    Ed25519KeyPair kp = *generateEd25519KeyPair();
    Bytes msg = pattern(kSignedSize);
    std::array<std::uint8_t, kEd25519SignatureSize> sig;
    ed25519Sign(kp.privateKey, msg, sig);
    for (auto _ : state) {
        bool ok = ed25519Verify(kp.publicKey, msg, sig);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_Ed25519Verify_Sodium);

// One generated key pair in OpenSSL's form. The struct owns both handles and frees them when the
// benchmark function returns.
struct OpenSslKeys {
    EVP_PKEY* priv = nullptr;
    EVP_PKEY* pub = nullptr;
    OpenSslKeys() {
        Ed25519KeyPair kp = *generateEd25519KeyPair();
        // OpenSSL takes a raw Ed25519 private key as its 32-byte seed, so just the first 32 bytes
        // of kp.privateKey are read.
        priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kp.privateKey.data(), 32);
        pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, kp.publicKey.data(), 32);
    }
    ~OpenSslKeys() {
        EVP_PKEY_free(priv);
        EVP_PKEY_free(pub);
    }
};

// Makes and frees a context for every signature, so the signing time includes that setup. Returns
// false if either step fails, and frees the context in both cases.
bool opensslSign(EVP_PKEY* key, const Bytes& msg, std::uint8_t* sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // In and out value: the room in sig on entry, the signature's length on return.
    std::size_t len = kEd25519SignatureSize;
    // The digest argument stays null because Ed25519 does its own hashing, and the one-shot call
    // is needed because the algorithm has no incremental update.
    bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, sig, &len, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

void BM_Ed25519Sign_OpenSsl(benchmark::State& state) {
    OpenSslKeys keys;
    Bytes msg = pattern(kSignedSize);
    std::uint8_t sig[kEd25519SignatureSize];
    for (auto _ : state) {
        bool ok = opensslSign(keys.priv, msg, sig);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_Ed25519Sign_OpenSsl);

void BM_Ed25519Verify_OpenSsl(benchmark::State& state) {
    OpenSslKeys keys;
    Bytes msg = pattern(kSignedSize);
    std::uint8_t sig[kEd25519SignatureSize];
    // SkipWithError ahead of the loop makes the loop run zero times, so a failed signature yields
    // an error and not a timing.
    if (!opensslSign(keys.priv, msg, sig)) state.SkipWithError("sign failed");
    for (auto _ : state) {
        // A new context per verification matches what opensslSign does, so both OpenSSL figures
        // carry the same overhead.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, keys.pub) == 1 &&
                  EVP_DigestVerify(ctx, sig, sizeof sig, msg.data(), msg.size()) == 1;
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_Ed25519Verify_OpenSsl);

// ---- AES-GCM ----

void BM_AesGcmSealInPlace(benchmark::State& state) {
    CipherPtr cipher = newCipher(Bytes(32, 1));
    // Laid out as nonce, 1500 bytes of data, then room for the tag.
    Bytes buf(kGcmNonceSize + kDatagramSize + kGcmTagSize);
    std::span<std::uint8_t, kGcmNonceSize> nonce(buf.data(), kGcmNonceSize);
    std::span<std::uint8_t> body(buf.data() + kGcmNonceSize, kDatagramSize + kGcmTagSize);
    for (auto _ : state) {
        randomBytes(nonce);
        // Input and output start at the same byte, so the ciphertext replaces the plaintext and
        // the tag lands behind it. The next iteration then encrypts this ciphertext, which is fine
        // because AES-GCM's work depends on the length and not on the content.
        cipher->seal(nonce, body.first(kDatagramSize), body);
        benchmark::ClobberMemory();
    }
    // Counts payload only, without nonce and tag: 1000 iterations give 1,500,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagramSize));
}
BENCHMARK(BM_AesGcmSealInPlace);

void BM_AesGcmOpenInPlace(benchmark::State& state) {
    CipherPtr cipher = newCipher(Bytes(32, 1));
    Bytes sealed = cipherSeal(*cipher, pattern(kDatagramSize));
    Bytes buf = sealed;
    std::span<const std::uint8_t, kGcmNonceSize> nonce(buf.data(), kGcmNonceSize);
    std::span<std::uint8_t> body(buf.data() + kGcmNonceSize, kDatagramSize + kGcmTagSize);
    for (auto _ : state) {
        // A successful open leaves plaintext in buf, so without this copy the second iteration
        // would fail authentication. The copy is part of the measured time.
        std::copy(sealed.begin(), sealed.end(), buf.begin());  // restore the ciphertext
        bool ok = cipher->open(nonce, body, body.first(kDatagramSize));
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagramSize));
}
BENCHMARK(BM_AesGcmOpenInPlace);

void BM_CipherSeal(benchmark::State& state) {
    CipherPtr cipher = newCipher(Bytes(32, 1));
    Bytes plain = pattern(kDatagramSize);
    for (auto _ : state) {
        // Returns a new buffer each time, so comparing this with BM_AesGcmSealInPlace shows what
        // the convenience of the allocating form costs.
        Bytes sealed = cipherSeal(*cipher, plain);
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagramSize));
}
BENCHMARK(BM_CipherSeal);

void BM_CipherOpen(benchmark::State& state) {
    CipherPtr cipher = newCipher(Bytes(32, 1));
    Bytes sealed = cipherSeal(*cipher, pattern(kDatagramSize));
    for (auto _ : state) {
        // The plaintext comes back in its own buffer, so sealed can be opened again without being
        // restored.
        std::optional<Bytes> opened = cipherOpen(*cipher, sealed);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagramSize));
}
BENCHMARK(BM_CipherOpen);

// The cost that the per-thread context cache avoids: a fresh context per seal.
void BM_AesGcmSealFreshContext(benchmark::State& state) {
    Bytes key(32, 1), plain = pattern(kDatagramSize), out(kDatagramSize + kGcmTagSize);
    std::uint8_t nonce[kGcmNonceSize];
    // Fetched once, outside the loop, so the algorithm lookup is not charged to the fresh context.
    EVP_CIPHER* alg = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    for (auto _ : state) {
        randomBytes(nonce);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(ctx, alg, nullptr, key.data(), nonce);
        EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        // The tag can be read only after EncryptFinal. GCM ciphertext is as long as its plaintext,
        // so the tag goes at offset 1500, directly behind it.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + kDatagramSize);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_free(alg);
}
BENCHMARK(BM_AesGcmSealFreshContext);

// ---- Random ----

void BM_RandomBytes12(benchmark::State& state) {
    // The three 12-byte benchmarks ask for the same amount, the usual GCM nonce length, so their
    // times compare directly.
    std::uint8_t b[12];
    for (auto _ : state) {
        randomBytes(b);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_RandomBytes12);

void BM_OpenSslRandBytes12(benchmark::State& state) {
    std::uint8_t b[12];
    for (auto _ : state) {
        int ok = RAND_bytes(b, sizeof b);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_OpenSslRandBytes12);

void BM_OsRandomBytes12(benchmark::State& state) {
    std::uint8_t b[12];
    for (auto _ : state) {
        osRandomBytes(b);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_OsRandomBytes12);

void BM_RandInt0To412(benchmark::State& state) {
    for (auto _ : state) {
        std::int64_t v = randInt(0, 412);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_RandInt0To412);

// ---- ML-KEM-768 ----

void BM_MlKemKeyGen(benchmark::State& state) {
    for (auto _ : state) {
        MlKemKeyPair kp = mlkemGenerateKeyPair();
        benchmark::DoNotOptimize(kp.ek.data());
    }
}
BENCHMARK(BM_MlKemKeyGen);

void BM_MlKemEncaps(benchmark::State& state) {
    MlKemKeyPair kp = mlkemGenerateKeyPair();
    for (auto _ : state) {
        // Every iteration encapsulates to the same public key, which leaves key generation out of
        // the figure.
        std::optional<MlKemEncapsulation> enc = mlkemEncapsulate(kp.ek);
        benchmark::DoNotOptimize(enc);
    }
}
BENCHMARK(BM_MlKemEncaps);

void BM_MlKemDecaps(benchmark::State& state) {
    MlKemKeyPair kp = mlkemGenerateKeyPair();
    // The ciphertext is made once, so the loop below times decapsulation alone.
    std::optional<MlKemEncapsulation> enc = mlkemEncapsulate(kp.ek);
    for (auto _ : state) {
        std::optional<MlKemSharedKey> ss = mlkemDecapsulate(kp.dk, enc->ciphertext);
        benchmark::DoNotOptimize(ss);
    }
}
BENCHMARK(BM_MlKemDecaps);

void BM_MlKemKeyGenEncapsDecaps(benchmark::State& state) {
    for (auto _ : state) {
        // Here key generation belongs inside the loop: the figure is for a whole exchange with a
        // new key pair each time.
        MlKemKeyPair kp = mlkemGenerateKeyPair();
        std::optional<MlKemEncapsulation> enc = mlkemEncapsulate(kp.ek);
        std::optional<MlKemSharedKey> ss = mlkemDecapsulate(kp.dk, enc->ciphertext);
        benchmark::DoNotOptimize(ss);
    }
}
BENCHMARK(BM_MlKemKeyGenEncapsDecaps);

}  // namespace
}  // namespace qel

BENCHMARK_MAIN();
