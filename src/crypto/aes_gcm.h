// AES-GCM with the standard 12-byte nonce and 16-byte tag. An instance holds
// only its key and is safe to use from several threads at once (each thread
// keeps its own reusable cipher context per key).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "util/bytes.h"

namespace qel {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

class AeadCipher {
public:
    virtual ~AeadCipher() = default;
    // ciphertext and tag written to `out` (size in.size() + 16); in and out may alias exactly.
    virtual void seal(std::span<const std::uint8_t, kGcmNonceSize> nonce, ByteSpan in,
                      std::span<std::uint8_t> out) const = 0;
    // in = ciphertext followed by tag; plaintext written to out (size in.size() - 16);
    // false when the tag does not verify. in and out may alias exactly.
    virtual bool open(std::span<const std::uint8_t, kGcmNonceSize> nonce, ByteSpan in,
                      std::span<std::uint8_t> out) const = 0;
};

using CipherPtr = std::shared_ptr<const AeadCipher>;

// None when the key is not 16, 24 or 32 bytes long.
CipherPtr newCipher(ByteSpan key);
// 12 fresh random nonce bytes, then ciphertext and tag.
Bytes cipherSeal(const AeadCipher& cipher, ByteSpan plaintext);
// None when data is shorter than 12 + 16 bytes or authentication fails.
std::optional<Bytes> cipherOpen(const AeadCipher& cipher, ByteSpan data);

}  // namespace qel
