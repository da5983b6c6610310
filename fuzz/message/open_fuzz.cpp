// Feeds bytes to the record decoder, the decompressor and the opener: as a raw
// message (with and without a cipher), and signed and sealed with the fuzz key so
// that the flag, decompression and record checks behind the signature are reached.
#include <cstddef>
#include <cstdint>

#include "fuzz_keys.h"
#include "message/packet.h"
#include "message/seal.h"
#include "message/zstd_codec.h"

using namespace qel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Fixture& f = fuzz::fixture();
    const ByteSpan input(data, size);

    qelPacket record;
    decodeRecordInto(input, record);
    zstdDecompress(input);

    seqPair pair;
    qelPacket r1, r2, r3, r4;
    qelOpenInto(input, r1, f.nonce, pair, nullptr, std::nullopt);
    qelOpenInto(input, r2, f.nonce, pair, f.cipher.get(), f.keys.publicKey);

    // flag and body: the input itself, or (odd first byte) its tail compressed.
    Bytes message(kSignatureSize);
    if (size > 0 && (data[0] & 1)) {
        message.push_back(kFlagCompressed);
        zstdCompressAppend(input.subspan(1), message);
    } else {
        message.insert(message.end(), input.begin(), input.end());
    }
    std::span<std::uint8_t, kSignatureSize> sig(message.data(), kSignatureSize);
    ed25519Sign(f.keys.privateKey, ByteSpan(message).subspan(kSignatureSize), sig);
    seqPair fresh;
    qelOpenInto(message, r3, f.nonce, fresh, nullptr, f.keys.publicKey);
    const Bytes sealed = cipherSeal(*f.cipher, message);
    seqPair fresh2;
    qelOpenInto(sealed, r4, f.nonce, fresh2, f.cipher.get(), f.keys.publicKey);
    return 0;
}
