// The envelope of every datagram: AES-256-GCM under the transport key tKey,
//   nonce (12 random bytes) | ciphertext | tag (16 bytes)
// with no associated data and no other header. Datagrams are at most 1472
// bytes, so sender and receiver work in 1472-byte buffers and seal and open in
// place.
//
// An instance holds only the key (the crypto layer keeps a reusable cipher
// context per thread) and its use count, so it is shared: by every session of
// a dialer on the client, by every session of a listener on the server. Safe
// for concurrent use.
//
// Key use: every datagram sealed and every datagram opened under a key is
// counted for that key (TransportKeyUse), whichever instance made from it did
// the work, so the counts go on across reloads that build new instances from
// the same key. Random 96-bit nonces keep the chance of a repeated nonce under
// 2^-32 for 2^32 datagrams under one key, so when the datagrams sealed under a
// key reach 2^31, and again at 2^32, one warning says that it should be
// rotated. Keys are named in logs and statistics by their fingerprint only:
// the first 4 bytes of the SHA-256 of the key, as 8 hex digits
// (`base64 -d | sha256sum | cut -c1-8` of the key as the file writes it).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/aes_gcm.h"
#include "util/bytes.h"

namespace qel {

inline constexpr std::size_t kMaxDatagramSize = 1472;
inline constexpr std::size_t kDatagramNonceSize = kGcmNonceSize;                        // 12
inline constexpr std::size_t kDatagramOverhead = kGcmNonceSize + kGcmTagSize;           // 28
inline constexpr std::size_t kMaxDatagramPlaintext = kMaxDatagramSize - kDatagramOverhead;  // 1444
inline constexpr std::size_t kTransportKeySize = 32;

// The datagrams sealed under one key that call for its rotation (a warning
// each time the count reaches one of them).
inline constexpr std::uint64_t kRotateTransportKeyAt = std::uint64_t{1} << 31;
inline constexpr std::uint64_t kTransportKeyLimit = std::uint64_t{1} << 32;

// The use of one transport key in this process (one record per key, for the
// process's life).
struct TransportKeyUse {
    std::array<std::uint8_t, 32> digest{};  // SHA-256 of the key: the key's identity
    std::string fingerprint;                // the first 4 bytes of it, in hex
    std::atomic<std::uint64_t> sealed{0};
    std::atomic<std::uint64_t> opened{0};   // datagrams that authenticated under it
};

// A copy of the counts of every key used so far, in the order of first use.
struct TransportKeyCount {
    std::string fingerprint;
    std::uint64_t sealed = 0;
    std::uint64_t opened = 0;
};
std::vector<TransportKeyCount> transportKeyCounts();

// The fingerprint of a key (8 hex digits), for logs.
std::string transportKeyFingerprint(ByteSpan key);

class DatagramCipher {
public:
    // None unless tKey is 32 bytes long.
    static std::shared_ptr<const DatagramCipher> create(ByteSpan tKey);

    // Seals in place. `buffer` holds 12 bytes of room for the nonce, then the
    // plaintext (plaintextLen bytes), then at least 16 bytes of room for the tag.
    // Returns the datagram (the first 28 + plaintextLen bytes of buffer), or an
    // empty span when the buffer is too small or the datagram would be longer
    // than 1472 bytes.
    std::span<std::uint8_t> sealInPlace(std::span<std::uint8_t> buffer, std::size_t plaintextLen) const;

    // Opens in place: the plaintext, inside `datagram` from offset 12, or none
    // when the datagram is shorter than 28 or longer than 1472 bytes or fails
    // authentication.
    std::optional<std::span<std::uint8_t>> openInPlace(std::span<std::uint8_t> datagram) const;

    // As openInPlace, leaving the datagram as it is: the plaintext is written
    // to `out` (at least the datagram's size less 28 bytes) and handed back as
    // the first bytes of it.
    std::optional<std::span<std::uint8_t>> openTo(std::span<const std::uint8_t> datagram,
                                                  std::span<std::uint8_t> out) const;

    // Copying forms of the above; seal gives an empty vector for a plaintext
    // longer than 1444 bytes.
    Bytes seal(ByteSpan plaintext) const;
    std::optional<Bytes> open(ByteSpan datagram) const;

    // Both made from the same key.
    bool sameKey(const DatagramCipher& other) const { return use_ == other.use_; }
    const TransportKeyUse& use() const { return *use_; }
    const std::string& fingerprint() const { return use_->fingerprint; }

    // Tests: the count of datagrams sealed under this key so far.
    void setSealedCountForTests(std::uint64_t n) const { use_->sealed.store(n, std::memory_order_relaxed); }

    DatagramCipher(CipherPtr aead, std::shared_ptr<TransportKeyUse> use) : aead_(std::move(aead)), use_(std::move(use)) {}

private:
    void countSealed() const;

    CipherPtr aead_;
    std::shared_ptr<TransportKeyUse> use_;
};

using DatagramCipherPtr = std::shared_ptr<const DatagramCipher>;

}  // namespace qel
