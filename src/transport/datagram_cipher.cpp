#include "transport/datagram_cipher.h"

#include <algorithm>

#include "crypto/random.h"

namespace qel {

std::shared_ptr<const DatagramCipher> DatagramCipher::create(ByteSpan tKey) {
    if (tKey.size() != kTransportKeySize) return nullptr;
    auto aead = newCipher(tKey);
    if (!aead) return nullptr;
    return std::make_shared<const DatagramCipher>(std::move(aead));
}

std::span<std::uint8_t> DatagramCipher::sealInPlace(std::span<std::uint8_t> buffer,
                                                    std::size_t plaintextLen) const {
    if (plaintextLen > kMaxDatagramPlaintext || buffer.size() < plaintextLen + kDatagramOverhead) return {};
    std::span<std::uint8_t, kGcmNonceSize> nonce(buffer.data(), kGcmNonceSize);
    randomBytes(nonce);
    auto body = buffer.subspan(kGcmNonceSize, plaintextLen + kGcmTagSize);
    aead_->seal(nonce, body.first(plaintextLen), body);
    return buffer.first(plaintextLen + kDatagramOverhead);
}

std::optional<std::span<std::uint8_t>> DatagramCipher::openInPlace(std::span<std::uint8_t> datagram) const {
    if (datagram.size() < kDatagramOverhead || datagram.size() > kMaxDatagramSize) return std::nullopt;
    std::span<const std::uint8_t, kGcmNonceSize> nonce(datagram.data(), kGcmNonceSize);
    auto body = datagram.subspan(kGcmNonceSize);
    auto plaintext = body.first(body.size() - kGcmTagSize);
    if (!aead_->open(nonce, body, plaintext)) return std::nullopt;
    return plaintext;
}

Bytes DatagramCipher::seal(ByteSpan plaintext) const {
    if (plaintext.size() > kMaxDatagramPlaintext) return {};
    Bytes out(plaintext.size() + kDatagramOverhead);
    std::copy(plaintext.begin(), plaintext.end(), out.begin() + kDatagramNonceSize);
    sealInPlace(out, plaintext.size());
    return out;
}

std::optional<Bytes> DatagramCipher::open(ByteSpan datagram) const {
    if (datagram.size() < kDatagramOverhead || datagram.size() > kMaxDatagramSize) return std::nullopt;
    Bytes copy(datagram.begin(), datagram.end());
    auto plaintext = openInPlace(copy);
    if (!plaintext) return std::nullopt;
    return Bytes(plaintext->begin(), plaintext->end());
}

}  // namespace qel
