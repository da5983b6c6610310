// The inbound datagram path. The input describes a series of plaintexts, each
// sealed under the session's key before it is fed, so that everything after the
// envelope is reached: plain forms, data and parity shards with small ids (so
// that groups fill, recover and tune), and damaged datagrams.
//
// Record: kind (1 byte), then
//   kind % 4 == 0: raw plaintext: length (2 bytes LE, up to 1444), bytes
//   kind % 4 == 1: data shard: id (1 byte), KCP length (1 byte, times 6), bytes
//   kind % 4 == 2: parity shard: id (1 byte), length (1 byte, times 6), bytes
//   kind % 4 == 3: the last datagram again (a duplicate)
// kind & 0x80: flip one bit of the sealed datagram. The first input byte picks
// the receiver's shard counts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/datagram_path.h"
#include "util/bytes.h"
#include "../fuzz_input.h"

namespace {

using Reader = qel::fuzz::InputReader;

const qel::DatagramCipherPtr& cipher() {
    static const qel::DatagramCipherPtr c = qel::DatagramCipher::create(qel::Bytes(qel::kTransportKeySize, 0x5A));
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    static const int kCounts[4][2] = {{0, 0}, {8, 4}, {4, 2}, {1, 1}};
    const auto& counts = kCounts[in.byte() % 4];
    auto path = qel::InboundPath::create(cipher(), counts[0], counts[1]);
    if (!path) __builtin_trap();

    std::vector<std::uint8_t> plaintext;
    std::vector<std::uint8_t> last;
    std::vector<std::uint8_t> datagram;
    while (in.n > 0) {
        const std::uint8_t kind = in.byte();
        plaintext.clear();
        switch (kind % 4) {
        case 0: {
            std::size_t len = in.byte();
            len |= static_cast<std::size_t>(in.byte()) << 8;
            auto body = in.take(std::min<std::size_t>(len, qel::kMaxDatagramPlaintext));
            plaintext.assign(body.begin(), body.end());
            break;
        }
        case 1:
        case 2: {
            const std::uint8_t id = in.byte();
            auto body = in.take(static_cast<std::size_t>(in.byte()) * 6);
            const bool isData = kind % 4 == 1;
            plaintext.resize(isData ? 8 : 6);
            qel::storeLe32(plaintext.data(), id);
            qel::storeLe16(plaintext.data() + 4, isData ? qel::kShardTypeData : qel::kShardTypeParity);
            if (isData) qel::storeLe16(plaintext.data() + 6, static_cast<std::uint16_t>(2 + body.size()));
            plaintext.insert(plaintext.end(), body.begin(), body.end());
            break;
        }
        default:
            plaintext = last;
            break;
        }
        if (plaintext.size() > qel::kMaxDatagramPlaintext) plaintext.resize(qel::kMaxDatagramPlaintext);
        last = plaintext;
        datagram = cipher()->seal(plaintext);
        if ((kind & 0x80) && !datagram.empty()) datagram[in.byte() % datagram.size()] ^= 1;

        const std::uint8_t* begin = datagram.data();
        const std::uint8_t* end = begin + datagram.size();
        for (const auto& run : path->receive(datagram)) {
            // Direct runs lie inside the datagram; recovered ones are whole shards' KCP bytes.
            const bool inside = run.bytes.data() >= begin && run.bytes.data() + run.bytes.size() <= end;
            if (!run.recovered && !inside) __builtin_trap();
            if (run.recovered && (run.bytes.empty() || run.bytes.size() > qel::kMaxShardKcpBytes)) __builtin_trap();
        }
    }
    return 0;
}
