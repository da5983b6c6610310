/*
 * Seals and opens datagrams under a transport key, laid out as a random nonce followed by the
 * ciphertext with its tag, and counts both operations per key. Ciphers created for the same key
 * share one record in a process-wide table, found by the key's SHA-256, so the counts carry on
 * when a key is loaded again. seal() and open() are copying forms of the in-place methods.
 */
#include "transport/datagram_cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "crypto/random.h"
#include "util/log.h"

namespace qel {
namespace {

std::array<std::uint8_t, 32> sha256(ByteSpan key) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    if (EVP_Digest(key.data(), key.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != digest.size())
        fatal("sha-256 is not available from the crypto library");
    return digest;
}

std::string hexOf(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Two digits and the terminating zero. The padding in %02x keeps the length fixed: bytes 0a ff
    // give "0aff".
    char two[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Every key used in this process, each once. Keys are few (a reload adds at
// most the ones it names), so the records stay for the process's life.
struct KeyUseTable {
    std::mutex lock;
    std::vector<std::shared_ptr<TransportKeyUse>> uses;
};

KeyUseTable& keyUses() {
    static KeyUseTable* table = new KeyUseTable;  // never destroyed: used until the process ends
    return *table;
}

// The search and the insertion happen under one lock, so two threads with the same new key cannot
// add two records. The whole digest is compared, not the four-byte fingerprint, so keys that share
// a fingerprint still count apart.
std::shared_ptr<TransportKeyUse> useOf(ByteSpan key) {
    const auto digest = sha256(key);
    KeyUseTable& table = keyUses();
    std::lock_guard guard(table.lock);
    for (const auto& use : table.uses)
        if (use->digest == digest) return use;
    auto use = std::make_shared<TransportKeyUse>();
    use->digest = digest;
    use->fingerprint = hexOf(std::span(digest).first(4));
    table.uses.push_back(use);
    return use;
}

}  // namespace

// The lock protects the list, not the numbers: ciphers raise those without it, hence the atomic
// loads.
std::vector<TransportKeyCount> transportKeyCounts() {
    KeyUseTable& table = keyUses();
    std::lock_guard guard(table.lock);
    std::vector<TransportKeyCount> out;
    out.reserve(table.uses.size());
    for (const auto& use : table.uses)
        out.push_back({use->fingerprint, use->sealed.load(std::memory_order_relaxed),
                       use->opened.load(std::memory_order_relaxed)});
    return out;
}

std::string transportKeyFingerprint(ByteSpan key) {
    const auto digest = sha256(key);
    return hexOf(std::span(digest).first(4));
}

// Null when the size is wrong or no cipher can be made. useOf() comes last, so a key refused here
// leaves no record and no series.
std::shared_ptr<const DatagramCipher> DatagramCipher::create(ByteSpan tKey) {
    if (tKey.size() != kTransportKeySize) return nullptr;
    auto aead = newCipher(tKey);
    if (!aead) return nullptr;
    return std::make_shared<const DatagramCipher>(std::move(aead), useOf(tKey));
}

void DatagramCipher::countSealed() const {
    // fetch_add returns the value before the addition, so n is this datagram's own number. Each n
    // is given to one caller only, and the equality tests below therefore log each warning once
    // per key, even with several threads sealing. Sealing goes on after either.
    const std::uint64_t n = use_->sealed.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == kRotateTransportKeyAt) [[unlikely]] {
        logLine("warning: transport key " + use_->fingerprint +
                " has sealed 2^31 datagrams; rotate it (a new tKey, this one in options.previousTKeys of the "
                "server until its clients have moved)");
    } else if (n == kTransportKeyLimit) [[unlikely]] {
        logLine("warning: transport key " + use_->fingerprint +
                " has sealed 2^32 datagrams, as many as one key should seal; rotate it now");
    }
}

// The caller has already put the plaintext kGcmNonceSize bytes into `buffer`. The result is a view
// of that buffer, or empty, with nothing written or counted, when the sizes do not fit.
std::span<std::uint8_t> DatagramCipher::sealInPlace(std::span<std::uint8_t> buffer,
                                                    std::size_t plaintextLen) const {
    if (plaintextLen > kMaxDatagramPlaintext || buffer.size() < plaintextLen + kDatagramOverhead) return {};
    std::span<std::uint8_t, kGcmNonceSize> nonce(buffer.data(), kGcmNonceSize);
    // GCM breaks down if a nonce repeats under one key. Random nonces make that likelier as
    // datagrams add up, which is why countSealed() watches their number.
    randomBytes(nonce);
    auto body = buffer.subspan(kGcmNonceSize, plaintextLen + kGcmTagSize);
    aead_->seal(nonce, body.first(plaintextLen), body);
    countSealed();
    return buffer.first(plaintextLen + kDatagramOverhead);
}

std::optional<std::span<std::uint8_t>> DatagramCipher::openInPlace(std::span<std::uint8_t> datagram) const {
    // The lower bound also keeps the subtraction of the tag size below from wrapping. A datagram
    // of exactly kDatagramOverhead bytes can succeed with an empty plaintext, which is not the
    // same as nullopt.
    if (datagram.size() < kDatagramOverhead || datagram.size() > kMaxDatagramSize) return std::nullopt;
    std::span<const std::uint8_t, kGcmNonceSize> nonce(datagram.data(), kGcmNonceSize);
    auto body = datagram.subspan(kGcmNonceSize);
    auto plaintext = body.first(body.size() - kGcmTagSize);
    if (!aead_->open(nonce, body, plaintext)) return std::nullopt;
    // Reached only after authentication, so forged or damaged datagrams do not raise the count.
    use_->opened.fetch_add(1, std::memory_order_relaxed);
    return plaintext;
}

// Unlike openInPlace(), leaves the datagram as it was, provided `out` does not overlap it, so the
// caller can try it again under another key.
std::optional<std::span<std::uint8_t>> DatagramCipher::openTo(std::span<const std::uint8_t> datagram,
                                                              std::span<std::uint8_t> out) const {
    if (datagram.size() < kDatagramOverhead || datagram.size() > kMaxDatagramSize) return std::nullopt;
    std::span<const std::uint8_t, kGcmNonceSize> nonce(datagram.data(), kGcmNonceSize);
    auto body = datagram.subspan(kGcmNonceSize);
    const std::size_t n = body.size() - kGcmTagSize;
    if (out.size() < n) return std::nullopt;
    auto plaintext = out.first(n);
    if (!aead_->open(nonce, body, plaintext)) return std::nullopt;
    use_->opened.fetch_add(1, std::memory_order_relaxed);
    return plaintext;
}

Bytes DatagramCipher::seal(ByteSpan plaintext) const {
    if (plaintext.size() > kMaxDatagramPlaintext) return {};
    Bytes out(plaintext.size() + kDatagramOverhead);
    // Placed where sealInPlace() expects the plaintext, just after the room for the nonce.
    std::copy(plaintext.begin(), plaintext.end(), out.begin() + kDatagramNonceSize);
    sealInPlace(out, plaintext.size());
    return out;
}

std::optional<Bytes> DatagramCipher::open(ByteSpan datagram) const {
    if (datagram.size() < kDatagramOverhead || datagram.size() > kMaxDatagramSize) return std::nullopt;
    // openInPlace() writes the plaintext over its input, and `datagram` is read-only here. The
    // size check above spares the copy for datagrams that would be refused anyway.
    Bytes copy(datagram.begin(), datagram.end());
    auto plaintext = openInPlace(copy);
    if (!plaintext) return std::nullopt;
    return Bytes(plaintext->begin(), plaintext->end());
}

}  // namespace qel
