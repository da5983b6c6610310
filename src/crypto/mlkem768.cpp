// ML-KEM-768 written from FIPS 203 (k = 3, eta1 = eta2 = 2, du = 10, dv = 4).
//
// Polynomial coefficients are kept fully reduced in [0, q) as 16-bit values.
// All arithmetic on secret data is branch-free and free of secret-indexed
// table look-ups: reduction is a Barrett multiply-shift followed by a masked
// conditional subtraction, compression divides by q through a multiply-shift
// (checked exhaustively at compile time), and decapsulation compares the
// re-encrypted ciphertext and picks the returned key with masks.
#include "crypto/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "crypto/random.h"
#include "util/log.h"

namespace qel {
namespace {

constexpr std::size_t kN = 256;
constexpr std::uint32_t kQ = 3329;
constexpr std::size_t kK = 3;
constexpr std::size_t kPolyBytes = 384;                   // ByteEncode12 of one polynomial
constexpr std::size_t kPkeKeyBytes = kK * kPolyBytes;     // 1152: t-hat or s-hat
constexpr std::size_t kDuBytes = 32 * 10;                 // one compressed u polynomial
constexpr std::size_t kDvBytes = 32 * 4;                  // the compressed v polynomial

static_assert(kMlKemEncapsulationKeySize == kPkeKeyBytes + 32);
static_assert(kMlKemDecapsulationKeySize == kPkeKeyBytes + kMlKemEncapsulationKeySize + 64);
static_assert(kMlKemCiphertextSize == kK * kDuBytes + kDvBytes);

using Poly = std::array<std::uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;  // a[i][j] = SampleNTT(rho || j || i)

// ---- Constant tables (public values) ---------------------------------------

constexpr std::uint32_t powMod(std::uint32_t base, std::uint32_t exp) {
    std::uint32_t r = 1;
    for (std::uint32_t i = 0; i < exp; ++i) r = r * base % kQ;
    return r;
}
constexpr std::uint32_t bitRev7(std::uint32_t i) {
    std::uint32_t r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
    return r;
}
// zeta^BitRev7(i) for the transform, zeta = 17.
constexpr std::array<std::uint16_t, 128> kZetas = [] {
    std::array<std::uint16_t, 128> z{};
    for (std::uint32_t i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(powMod(17, bitRev7(i)));
    return z;
}();
// zeta^(2 BitRev7(i) + 1) for the products in the transformed domain.
constexpr std::array<std::uint16_t, 128> kGammas = [] {
    std::array<std::uint16_t, 128> g{};
    for (std::uint32_t i = 0; i < 128; ++i) g[i] = static_cast<std::uint16_t>(powMod(17, 2 * bitRev7(i) + 1));
    return g;
}();
constexpr std::uint32_t kInv128 = 3303;  // 128^-1 mod q
static_assert(kInv128 * 128 % kQ == 1);
static_assert(kZetas[1] == 1729 && kGammas[0] == 17);

// ---- Modular arithmetic, branch-free -----------------------------------------

// a mod q for a < 2q (any a < 2^31 with a - q wrapping handled by the mask).
constexpr std::uint16_t csubq(std::uint32_t a) {
    std::uint32_t r = a - kQ;
    r += kQ & (0u - (r >> 31));
    return static_cast<std::uint16_t>(r);
}
// a mod q for any 32-bit a: Barrett estimate of the quotient, then one csubq.
constexpr std::uint16_t reduce(std::uint32_t a) {
    constexpr std::uint64_t kBarrett = (std::uint64_t{1} << 32) / kQ;  // 1290167
    std::uint32_t t = static_cast<std::uint32_t>((a * kBarrett) >> 32);
    return csubq(a - t * kQ);
}
static_assert(reduce(0) == 0 && reduce(kQ) == 0 && reduce(0xFFFFFFFFu) == 0xFFFFFFFFu % kQ &&
              reduce(kQ * kQ - 1) == (kQ * kQ - 1) % kQ && reduce(2 * kQ - 1) == kQ - 1);

// Compress_d(x) = round(2^d x / q) mod 2^d = floor((2^(d+1) x + q) / 2q) mod 2^d,
// with the division by 2q done as a multiply-shift.
constexpr std::uint64_t kDiv2qShift = 36;
constexpr std::uint64_t kDiv2qMagic = ((std::uint64_t{1} << kDiv2qShift) + 2 * kQ - 1) / (2 * kQ);
template <unsigned D>
constexpr std::uint16_t compress(std::uint16_t x) {
    std::uint64_t n = (std::uint64_t{x} << (D + 1)) + kQ;
    return static_cast<std::uint16_t>(((n * kDiv2qMagic) >> kDiv2qShift) & ((1u << D) - 1));
}
// Decompress_d(y) = round(q y / 2^d).
template <unsigned D>
constexpr std::uint16_t decompress(std::uint16_t y) {
    return static_cast<std::uint16_t>((std::uint32_t{y} * kQ + (1u << (D - 1))) >> D);
}
template <unsigned D>
constexpr bool compressIsExact() {
    for (std::uint32_t x = 0; x < kQ; ++x) {
        std::uint32_t exact = (((x << (D + 1)) + kQ) / (2 * kQ)) % (1u << D);
        if (compress<D>(static_cast<std::uint16_t>(x)) != exact) return false;
    }
    return true;
}
static_assert(compressIsExact<1>() && compressIsExact<4>() && compressIsExact<10>());
static_assert(decompress<1>(1) == 1665 && decompress<4>(15) == 3121 && decompress<10>(1023) == 3326);

// ---- Number-theoretic transform ----------------------------------------------

// Forward transform with lazy reduction: every layer adds at most q to a
// coefficient, so after the seven layers all stay below 8q < 2^16 and one
// reduction at the end brings them back to [0, q).
void ntt(Poly& f) {
    std::size_t k = 1;
    for (std::size_t len = 128; len >= 2; len >>= 1) {
        for (std::size_t start = 0; start < kN; start += 2 * len) {
            const std::uint32_t zeta = kZetas[k++];
            for (std::size_t j = start; j < start + len; ++j) {
                const std::uint16_t t = reduce(zeta * f[j + len]);
                f[j + len] = static_cast<std::uint16_t>(f[j] + kQ - t);
                f[j] = static_cast<std::uint16_t>(f[j] + t);
            }
        }
    }
    for (std::uint16_t& c : f) c = reduce(c);
}
static_assert(8 * kQ < 0x10000);

void invNtt(Poly& f) {
    std::size_t k = 127;
    for (std::size_t len = 2; len <= 128; len <<= 1) {
        for (std::size_t start = 0; start < kN; start += 2 * len) {
            const std::uint32_t zeta = kZetas[k--];
            for (std::size_t j = start; j < start + len; ++j) {
                const std::uint16_t t = f[j];
                f[j] = csubq(t + f[j + len]);
                f[j + len] = reduce(zeta * (f[j + len] + kQ - t));
            }
        }
    }
    for (std::uint16_t& c : f) c = reduce(c * kInv128);
}

// Sum over j of a[j] * b[j] in the transformed domain (FIPS 203 MultiplyNTTs,
// accumulated without reduction: each of the three terms stays below 2^25).
void dotNtt(Poly& out, const std::array<const Poly*, kK>& a, const PolyVec& b) {
    for (std::size_t i = 0; i < kN / 2; ++i) {
        const std::uint32_t gamma = kGammas[i];
        std::uint32_t c0 = 0, c1 = 0;
        for (std::size_t j = 0; j < kK; ++j) {
            const std::uint32_t a0 = (*a[j])[2 * i], a1 = (*a[j])[2 * i + 1];
            const std::uint32_t b0 = b[j][2 * i], b1 = b[j][2 * i + 1];
            c0 += a0 * b0 + std::uint32_t{reduce(a1 * b1)} * gamma;
            c1 += a0 * b1 + a1 * b0;
        }
        out[2 * i] = reduce(c0);
        out[2 * i + 1] = reduce(c1);
    }
}

void addTo(Poly& a, const Poly& b) {
    for (std::size_t i = 0; i < kN; ++i) a[i] = csubq(a[i] + b[i]);
}

// ---- Encodings ---------------------------------------------------------------

void encode12(const Poly& a, std::uint8_t* out) {
    for (std::size_t i = 0; i < kN / 2; ++i) {
        const std::uint16_t a0 = a[2 * i], a1 = a[2 * i + 1];
        out[3 * i] = static_cast<std::uint8_t>(a0);
        out[3 * i + 1] = static_cast<std::uint8_t>((a0 >> 8) | (a1 << 4));
        out[3 * i + 2] = static_cast<std::uint8_t>(a1 >> 4);
    }
}

// The raw 12-bit values, not reduced (0 to 4095).
void decode12Raw(const std::uint8_t* in, Poly& a) {
    for (std::size_t i = 0; i < kN / 2; ++i) {
        const std::uint16_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
        a[2 * i] = static_cast<std::uint16_t>(b0 | ((b1 & 0x0F) << 8));
        a[2 * i + 1] = static_cast<std::uint16_t>((b1 >> 4) | (b2 << 4));
    }
}

// ByteDecode12: the 12-bit values reduced mod q.
void decode12(const std::uint8_t* in, Poly& a) {
    decode12Raw(in, a);
    for (std::uint16_t& c : a) c = csubq(c);
}

// ByteEncode_d for d < 12 (values already below 2^d).
template <unsigned D>
void encodeBits(const Poly& a, std::uint8_t* out) {
    std::uint64_t acc = 0;
    unsigned bits = 0;
    for (std::size_t i = 0; i < kN; ++i) {
        acc |= std::uint64_t{a[i]} << bits;
        bits += D;
        while (bits >= 8) {
            *out++ = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

template <unsigned D>
void decodeBits(const std::uint8_t* in, Poly& a) {
    std::uint64_t acc = 0;
    unsigned bits = 0;
    for (std::size_t i = 0; i < kN; ++i) {
        while (bits < D) {
            acc |= std::uint64_t{*in++} << bits;
            bits += 8;
        }
        a[i] = static_cast<std::uint16_t>(acc & ((1u << D) - 1));
        acc >>= D;
        bits -= D;
    }
}

// ---- Hash functions on OpenSSL -------------------------------------------------

struct Digests {
    EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
    EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
    EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
};

const Digests& digests() {
    static const Digests d = [] {
        Digests x;
        if (!x.sha3_256 || !x.sha3_512 || !x.shake128 || !x.shake256)
            fatal("sha-3 is not available from the crypto library");
        return x;
    }();
    return d;
}

// One reusable digest context per thread.
class HashContext {
public:
    HashContext() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr) fatal("ml-kem: out of memory for a digest context");
    }
    ~HashContext() { EVP_MD_CTX_free(ctx_); }
    HashContext(const HashContext&) = delete;
    HashContext& operator=(const HashContext&) = delete;

    void run(const EVP_MD* md, std::initializer_list<ByteSpan> parts, std::uint8_t* out, std::size_t outLen,
             bool xof) {
        bool ok = EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
        for (ByteSpan p : parts) ok = ok && EVP_DigestUpdate(ctx_, p.data(), p.size()) == 1;
        if (xof) {
            ok = ok && EVP_DigestFinalXOF(ctx_, out, outLen) == 1;
        } else {
            unsigned int len = 0;
            ok = ok && EVP_DigestFinal_ex(ctx_, out, &len) == 1 && len == outLen;
        }
        if (!ok) fatal("ml-kem: hash computation failed");
    }

private:
    EVP_MD_CTX* ctx_;
};

HashContext& hasher() {
    thread_local HashContext h;
    return h;
}

// H = SHA3-256
void hashH(std::initializer_list<ByteSpan> parts, std::uint8_t out[32]) {
    hasher().run(digests().sha3_256, parts, out, 32, false);
}
// G = SHA3-512
void hashG(std::initializer_list<ByteSpan> parts, std::uint8_t out[64]) {
    hasher().run(digests().sha3_512, parts, out, 64, false);
}
// J and PRF = SHAKE256
void shake256(std::initializer_list<ByteSpan> parts, std::uint8_t* out, std::size_t len) {
    hasher().run(digests().shake256, parts, out, len, true);
}

// Overwrites a secret value when it goes out of scope.
template <class T>
class Wipe {
public:
    explicit Wipe(T& v) : v_(v) {}
    ~Wipe() { OPENSSL_cleanse(&v_, sizeof v_); }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

private:
    T& v_;
};

// ---- Sampling ------------------------------------------------------------------

// SampleNTT: rejection sampling of 12-bit candidates from SHAKE128(rho || j || i).
// The output is requested in whole 168-byte blocks; in the rare case that three
// blocks hold fewer than 256 accepted values, a longer output (whose prefix is
// the same) continues where the parse stopped. The input is public.
void sampleNtt(const std::uint8_t rho[32], std::uint8_t j, std::uint8_t i, Poly& a) {
    constexpr std::size_t kRate = 168;
    std::uint8_t seed[34];
    std::memcpy(seed, rho, 32);
    seed[32] = j;
    seed[33] = i;
    std::array<std::uint8_t, 3 * kRate> first;
    std::vector<std::uint8_t> more;
    const std::uint8_t* buf = first.data();
    std::size_t len = first.size();
    hasher().run(digests().shake128, {ByteSpan(seed, sizeof seed)}, first.data(), len, true);
    // Candidates are written unconditionally and kept by advancing the count;
    // the two spare slots take what lands beyond the 256th value.
    std::array<std::uint16_t, kN + 2> out;
    std::size_t n = 0, pos = 0;
    for (;;) {
        for (; n < kN && pos + 3 <= len; pos += 3) {
            const std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
            const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
            out[n] = d1;
            n += d1 < kQ;
            out[n] = d2;
            n += d2 < kQ;
        }
        if (n >= kN) {
            std::copy(out.begin(), out.begin() + kN, a.begin());
            return;
        }
        len *= 2;
        more.resize(len);
        hasher().run(digests().shake128, {ByteSpan(seed, sizeof seed)}, more.data(), len, true);
        buf = more.data();
    }
}

void expandMatrix(const std::uint8_t rho[32], Matrix& a) {
    for (std::size_t i = 0; i < kK; ++i)
        for (std::size_t j = 0; j < kK; ++j)
            sampleNtt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), a[i][j]);
}

// SamplePolyCBD with eta = 2 on PRF(sigma, nonce) = SHAKE256(sigma || nonce, 128 bytes).
void sampleCbd2(const std::uint8_t sigma[32], std::uint8_t nonce, Poly& f) {
    std::uint8_t buf[128];
    shake256({ByteSpan(sigma, 32), ByteSpan(&nonce, 1)}, buf, sizeof buf);
    for (std::size_t w = 0; w < sizeof buf / 4; ++w) {
        const std::uint32_t t = loadLe32(buf + 4 * w);
        // Per 4-bit group: bits 0+1 summed at bit 0, bits 2+3 summed at bit 2.
        const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
        for (std::size_t c = 0; c < 8; ++c) {
            const std::uint32_t x = (d >> (4 * c)) & 3u;
            const std::uint32_t y = (d >> (4 * c + 2)) & 3u;
            f[8 * w + c] = csubq(x + kQ - y);
        }
    }
    OPENSSL_cleanse(buf, sizeof buf);
}

// ---- K-PKE ---------------------------------------------------------------------

// K-PKE.KeyGen(d): writes ek_PKE (1184 bytes) and dk_PKE (1152 bytes).
void pkeKeyGen(const std::uint8_t d[32], std::uint8_t* ek, std::uint8_t* dkPke) {
    std::uint8_t rhoSigma[64];
    Wipe wipeRhoSigma(rhoSigma);
    const std::uint8_t k = static_cast<std::uint8_t>(kK);
    hashG({ByteSpan(d, 32), ByteSpan(&k, 1)}, rhoSigma);
    const std::uint8_t* rho = rhoSigma;
    const std::uint8_t* sigma = rhoSigma + 32;

    Matrix a;
    expandMatrix(rho, a);
    PolyVec s, e;
    Wipe wipeS(s);
    Wipe wipeE(e);
    for (std::size_t i = 0; i < kK; ++i) sampleCbd2(sigma, static_cast<std::uint8_t>(i), s[i]);
    for (std::size_t i = 0; i < kK; ++i) sampleCbd2(sigma, static_cast<std::uint8_t>(kK + i), e[i]);
    for (std::size_t i = 0; i < kK; ++i) {
        ntt(s[i]);
        ntt(e[i]);
    }
    for (std::size_t i = 0; i < kK; ++i) {
        Poly t;
        dotNtt(t, {&a[i][0], &a[i][1], &a[i][2]}, s);
        addTo(t, e[i]);
        encode12(t, ek + i * kPolyBytes);
        encode12(s[i], dkPke + i * kPolyBytes);
    }
    std::memcpy(ek + kPkeKeyBytes, rho, 32);
}

// K-PKE.Encrypt(ek_PKE, m, r) with t-hat already decoded and the matrix expanded.
void pkeEncrypt(const PolyVec& tHat, const Matrix& a, const std::uint8_t m[32], const std::uint8_t r[32],
                std::uint8_t* ct) {
    PolyVec y, e1;
    Poly e2;
    Wipe wipeY(y);
    Wipe wipeE1(e1);
    Wipe wipeE2(e2);
    for (std::size_t i = 0; i < kK; ++i) sampleCbd2(r, static_cast<std::uint8_t>(i), y[i]);
    for (std::size_t i = 0; i < kK; ++i) sampleCbd2(r, static_cast<std::uint8_t>(kK + i), e1[i]);
    sampleCbd2(r, static_cast<std::uint8_t>(2 * kK), e2);
    for (Poly& p : y) ntt(p);

    Poly u;
    Wipe wipeU(u);
    for (std::size_t i = 0; i < kK; ++i) {
        dotNtt(u, {&a[0][i], &a[1][i], &a[2][i]}, y);  // transposed matrix
        invNtt(u);
        addTo(u, e1[i]);
        for (std::uint16_t& c : u) c = compress<10>(c);
        encodeBits<10>(u, ct + i * kDuBytes);
    }

    Poly v;
    Wipe wipeV(v);
    dotNtt(v, {&tHat[0], &tHat[1], &tHat[2]}, y);
    invNtt(v);
    addTo(v, e2);
    for (std::size_t i = 0; i < kN; ++i) {
        // Decompress_1 of message bit i: 0 or 1665, selected by mask.
        const std::uint32_t bit = (m[i / 8] >> (i % 8)) & 1u;
        v[i] = csubq(v[i] + ((0u - bit) & 1665u));
        v[i] = compress<4>(v[i]);
    }
    encodeBits<4>(v, ct + kK * kDuBytes);
}

// K-PKE.Decrypt(dk_PKE, c): the 32-byte message.
void pkeDecrypt(const std::uint8_t* dkPke, const std::uint8_t* ct, std::uint8_t m[32]) {
    PolyVec u, s;
    Wipe wipeS(s);
    for (std::size_t i = 0; i < kK; ++i) {
        decodeBits<10>(ct + i * kDuBytes, u[i]);
        for (std::uint16_t& c : u[i]) c = decompress<10>(c);
        ntt(u[i]);
        decode12(dkPke + i * kPolyBytes, s[i]);
    }
    Poly v, w;
    Wipe wipeW(w);
    decodeBits<4>(ct + kK * kDuBytes, v);
    dotNtt(w, {&s[0], &s[1], &s[2]}, u);
    invNtt(w);
    for (std::size_t i = 0; i < kN; ++i) w[i] = compress<1>(csubq(decompress<4>(v[i]) + kQ - w[i]));
    encodeBits<1>(w, m);
}

// The public part of an encapsulation key ready for encryption.
struct ExpandedKey {
    PolyVec tHat;
    Matrix a;
};

void expandKey(const std::uint8_t* ek, ExpandedKey& key) {
    for (std::size_t i = 0; i < kK; ++i) decode12(ek + i * kPolyBytes, key.tHat[i]);
    expandMatrix(ek + kPkeKeyBytes, key.a);
}

// Constant-time: all ones when a and b are equal, zero otherwise.
std::uint8_t equalMask(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint32_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
    // diff is 0..255: (diff - 1) has its top bit set only for diff == 0.
    std::uint32_t mask = 0u - ((diff - 1u) >> 31);
    // Keep the compiler from turning the selection below into a branch.
    __asm__ volatile("" : "+r"(mask));
    return static_cast<std::uint8_t>(mask);
}

}  // namespace

MlKemKeyPair::~MlKemKeyPair() { OPENSSL_cleanse(dk.data(), dk.size()); }

MlKemKeyPair mlkemKeyPairFromSeed(std::span<const std::uint8_t, 64> seed) {
    MlKemKeyPair kp;
    std::uint8_t* dk = kp.dk.data();
    pkeKeyGen(seed.data(), kp.ek.data(), dk);
    std::memcpy(dk + kPkeKeyBytes, kp.ek.data(), kp.ek.size());
    hashH({ByteSpan(kp.ek)}, dk + kPkeKeyBytes + kMlKemEncapsulationKeySize);
    std::memcpy(dk + kPkeKeyBytes + kMlKemEncapsulationKeySize + 32, seed.data() + 32, 32);
    return kp;
}

MlKemKeyPair mlkemGenerateKeyPair() {
    std::array<std::uint8_t, 64> seed;
    Wipe wipeSeed(seed);
    osRandomBytes(seed);
    return mlkemKeyPairFromSeed(seed);
}

bool mlkemCheckEncapsulationKey(ByteSpan ek) {
    if (ek.size() != kMlKemEncapsulationKeySize) return false;
    Poly t;
    for (std::size_t i = 0; i < kK; ++i) {
        decode12Raw(ek.data() + i * kPolyBytes, t);
        for (std::uint16_t c : t)
            if (c >= kQ) return false;
    }
    return true;
}

std::optional<MlKemEncapsulation> mlkemEncapsulateWith(ByteSpan ek, std::span<const std::uint8_t, 32> m) {
    if (!mlkemCheckEncapsulationKey(ek)) return std::nullopt;
    std::uint8_t h[32];
    hashH({ek}, h);
    std::uint8_t kr[64];  // K then r
    Wipe wipeKr(kr);
    hashG({ByteSpan(m), ByteSpan(h, 32)}, kr);

    ExpandedKey key;
    expandKey(ek.data(), key);
    MlKemEncapsulation result;
    pkeEncrypt(key.tHat, key.a, m.data(), kr + 32, result.ciphertext.data());
    std::memcpy(result.sharedKey.data(), kr, 32);
    return result;
}

std::optional<MlKemEncapsulation> mlkemEncapsulate(ByteSpan ek) {
    std::array<std::uint8_t, 32> m;
    Wipe wipeM(m);
    osRandomBytes(m);
    return mlkemEncapsulateWith(ek, m);
}

std::optional<MlKemSharedKey> mlkemDecapsulate(ByteSpan dk, ByteSpan ciphertext) {
    if (dk.size() != kMlKemDecapsulationKeySize || ciphertext.size() != kMlKemCiphertextSize) return std::nullopt;
    const std::uint8_t* dkPke = dk.data();
    const std::uint8_t* ek = dkPke + kPkeKeyBytes;
    const std::uint8_t* h = ek + kMlKemEncapsulationKeySize;
    const std::uint8_t* z = h + 32;

    // The key's own consistency check: the stored hash of the encapsulation key.
    std::uint8_t hCheck[32];
    hashH({ByteSpan(ek, kMlKemEncapsulationKeySize)}, hCheck);
    if (CRYPTO_memcmp(hCheck, h, 32) != 0) return std::nullopt;

    std::uint8_t mPrime[32];
    std::uint8_t kr[64];  // K' then r'
    MlKemSharedKey kBar;
    std::array<std::uint8_t, kMlKemCiphertextSize> cPrime;
    Wipe wipeM(mPrime);
    Wipe wipeKr(kr);
    Wipe wipeKBar(kBar);
    Wipe wipeC(cPrime);

    pkeDecrypt(dkPke, ciphertext.data(), mPrime);
    hashG({ByteSpan(mPrime, 32), ByteSpan(h, 32)}, kr);
    shake256({ByteSpan(z, 32), ciphertext}, kBar.data(), kBar.size());

    ExpandedKey key;
    expandKey(ek, key);
    pkeEncrypt(key.tHat, key.a, mPrime, kr + 32, cPrime.data());

    const std::uint8_t keep = equalMask(ciphertext.data(), cPrime.data(), cPrime.size());
    MlKemSharedKey out;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>((kr[i] & keep) | (kBar[i] & static_cast<std::uint8_t>(~keep)));
    return out;
}

}  // namespace qel
