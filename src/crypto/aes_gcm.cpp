#include "crypto/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "crypto/random.h"
#include "util/log.h"

namespace qel {
namespace {

// The three AES-GCM algorithms, fetched once for the whole process so that no
// call pays for an implicit provider look-up.
const EVP_CIPHER* gcmAlgorithm(std::size_t keyLen) {
    static EVP_CIPHER* const algs[3] = {
        EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
    };
    const EVP_CIPHER* alg = keyLen == 16 ? algs[0] : keyLen == 24 ? algs[1] : algs[2];
    if (alg == nullptr) fatal("aes-gcm is not available from the crypto library");
    return alg;
}

std::atomic<std::uint64_t> nextCipherId{1};

class GcmCipher;

// Per-thread cache of keyed cipher contexts, one encrypting and one decrypting
// context per cipher instance, least recently used entry replaced first. The
// entry's contexts are re-keyed in place, so a miss costs a key schedule and no
// allocation once the cache is warm.
class ContextCache {
public:
    ContextCache() = default;
    ContextCache(const ContextCache&) = delete;
    ContextCache& operator=(const ContextCache&) = delete;
    ~ContextCache() {
        for (Entry& e : entries_)
            for (EVP_CIPHER_CTX* ctx : e.ctx) EVP_CIPHER_CTX_free(ctx);  // also wipes the key schedule
    }

    // The context of this thread for (id, direction), keyed with key on first use.
    EVP_CIPHER_CTX* get(std::uint64_t id, const std::uint8_t* key, std::size_t keyLen, bool encrypt) {
        const int dir = encrypt ? 1 : 0;
        ++clock_;
        Entry* hit = nullptr;
        Entry* victim = &entries_[0];
        for (Entry& e : entries_) {
            if (e.id == id) {
                hit = &e;
                break;
            }
            if (e.lastUse < victim->lastUse) victim = &e;
        }
        if (hit == nullptr) {
            hit = victim;
            hit->id = id;
            hit->keyed[0] = hit->keyed[1] = false;
        }
        hit->lastUse = clock_;
        if (!hit->keyed[dir]) {
            if (hit->ctx[dir] == nullptr) {
                hit->ctx[dir] = EVP_CIPHER_CTX_new();
                if (hit->ctx[dir] == nullptr) fatal("aes-gcm: out of memory for a cipher context");
            }
            if (EVP_CipherInit_ex(hit->ctx[dir], gcmAlgorithm(keyLen), nullptr, key, nullptr, dir) != 1)
                fatal("aes-gcm: cannot set the key");
            hit->keyed[dir] = true;
        }
        return hit->ctx[dir];
    }

private:
    struct Entry {
        std::uint64_t id = 0;  // 0: unused (instance ids start at 1)
        std::uint64_t lastUse = 0;
        EVP_CIPHER_CTX* ctx[2] = {nullptr, nullptr};
        bool keyed[2] = {false, false};
    };
    static constexpr std::size_t kEntries = 32;
    Entry entries_[kEntries];
    std::uint64_t clock_ = 0;
};

ContextCache& threadContexts() {
    thread_local ContextCache cache;
    return cache;
}

// Runs EVP_CipherUpdate over any length (the EVP interface takes int lengths).
void cipherUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
    while (n > 0) {
        const int chunk = n > static_cast<std::size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(n);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, in, chunk) != 1 || written != chunk)
            fatal("aes-gcm: cipher update failed");
        out += chunk;
        in += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
}

class GcmCipher final : public AeadCipher {
public:
    explicit GcmCipher(ByteSpan key) : id_(nextCipherId.fetch_add(1, std::memory_order_relaxed)), keyLen_(key.size()) {
        std::memcpy(key_, key.data(), key.size());
    }
    ~GcmCipher() override { OPENSSL_cleanse(key_, sizeof key_); }

    void seal(std::span<const std::uint8_t, kGcmNonceSize> nonce, ByteSpan in,
              std::span<std::uint8_t> out) const override {
        if (out.size() < in.size() + kGcmTagSize) fatal("aes-gcm: seal output buffer too small");
        EVP_CIPHER_CTX* ctx = threadContexts().get(id_, key_, keyLen_, true);
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1)
            fatal("aes-gcm: cannot set the nonce");
        cipherUpdate(ctx, out.data(), in.data(), in.size());
        int finalLen = 0;
        if (EVP_CipherFinal_ex(ctx, out.data() + in.size(), &finalLen) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + in.size()) != 1)
            fatal("aes-gcm: cannot finish sealing");
    }

    bool open(std::span<const std::uint8_t, kGcmNonceSize> nonce, ByteSpan in,
              std::span<std::uint8_t> out) const override {
        if (in.size() < kGcmTagSize) return false;
        const std::size_t n = in.size() - kGcmTagSize;
        if (out.size() < n) return false;
        EVP_CIPHER_CTX* ctx = threadContexts().get(id_, key_, keyLen_, false);
        // The tag is copied into the context before decryption, so an in-place
        // open cannot overwrite it.
        std::uint8_t tag[kGcmTagSize];
        std::memcpy(tag, in.data() + n, kGcmTagSize);
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1)
            fatal("aes-gcm: cannot set the nonce");
        cipherUpdate(ctx, out.data(), in.data(), n);
        int finalLen = 0;
        if (EVP_CipherFinal_ex(ctx, out.data() + n, &finalLen) != 1) {
            // Never leave unauthenticated plaintext behind.
            OPENSSL_cleanse(out.data(), n);
            return false;
        }
        return true;
    }

private:
    std::uint64_t id_;
    std::size_t keyLen_;
    std::uint8_t key_[32];
};

}  // namespace

CipherPtr newCipher(ByteSpan key) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) return nullptr;
    return std::make_shared<const GcmCipher>(key);
}

Bytes cipherSeal(const AeadCipher& cipher, ByteSpan plaintext) {
    Bytes out(kGcmNonceSize + plaintext.size() + kGcmTagSize);
    std::span<std::uint8_t, kGcmNonceSize> nonce(out.data(), kGcmNonceSize);
    randomBytes(nonce);
    cipher.seal(nonce, plaintext, std::span<std::uint8_t>(out).subspan(kGcmNonceSize));
    return out;
}

std::optional<Bytes> cipherOpen(const AeadCipher& cipher, ByteSpan data) {
    if (data.size() < kGcmNonceSize + kGcmTagSize) return std::nullopt;
    Bytes out(data.size() - kGcmNonceSize - kGcmTagSize);
    std::span<const std::uint8_t, kGcmNonceSize> nonce(data.data(), kGcmNonceSize);
    if (!cipher.open(nonce, data.subspan(kGcmNonceSize), out)) return std::nullopt;
    return out;
}

}  // namespace qel
