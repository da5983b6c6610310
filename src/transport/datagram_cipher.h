// The envelope of every datagram: AES-256-GCM under the transport key tKey,
//   nonce (12 random bytes) | ciphertext | tag (16 bytes)
// with no associated data and no other header. Datagrams are at most 1472
// bytes, so sender and receiver work in 1472-byte buffers and seal and open in
// place.
//
// An instance holds only the key (the crypto layer keeps a reusable cipher
// context per thread), so it is shared: by every session of a dialer on the
// client, by every session of a listener on the server. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "crypto/aes_gcm.h"
#include "util/bytes.h"

namespace qel {

inline constexpr std::size_t kMaxDatagramSize = 1472;
inline constexpr std::size_t kDatagramNonceSize = kGcmNonceSize;                        // 12
inline constexpr std::size_t kDatagramOverhead = kGcmNonceSize + kGcmTagSize;           // 28
inline constexpr std::size_t kMaxDatagramPlaintext = kMaxDatagramSize - kDatagramOverhead;  // 1444
inline constexpr std::size_t kTransportKeySize = 32;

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

    // Copying forms of the above; seal gives an empty vector for a plaintext
    // longer than 1444 bytes.
    Bytes seal(ByteSpan plaintext) const;
    std::optional<Bytes> open(ByteSpan datagram) const;

    explicit DatagramCipher(CipherPtr aead) : aead_(std::move(aead)) {}

private:
    CipherPtr aead_;
};

using DatagramCipherPtr = std::shared_ptr<const DatagramCipher>;

}  // namespace qel
