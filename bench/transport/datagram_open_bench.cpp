// The server's first step for every datagram, side by side: opening it under
// tKey alone (as a listener without previous keys does), under tKey and
// previous keys, and a flood of datagrams under a key the server does not
// hold. Each iteration restores the sealed datagram first (the same copy in
// every case), then opens it in place. Run by hand on a Release build, with
// --benchmark_repetitions=9 --benchmark_report_aggregates_only=true for medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "transport/datagram_cipher.h"
#include "transport/datagram_path.h"
#include "transport/transport_keys.h"

namespace qel {
namespace {

constexpr std::size_t kPlaintext = 1400 - kDatagramOverhead;  // a full datagram at the default MTU

Bytes key(std::uint8_t fill) { return Bytes(kTransportKeySize, fill); }

Bytes sealedUnder(const Bytes& k) {
    Bytes plain(kPlaintext);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    return DatagramCipher::create(k)->seal(plain);
}

// Before previous keys: the listener's open, openDatagram under its one cipher.
void BM_OpenDatagramOneCipher(benchmark::State& state, std::uint8_t sealer) {
    auto cipher = DatagramCipher::create(key(1));
    const Bytes sealed = sealedUnder(key(sealer));
    Bytes buf = sealed;
    for (auto _ : state) {
        std::copy(sealed.begin(), sealed.end(), buf.begin());
        auto opened = openDatagram(*cipher, buf);
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK_CAPTURE(BM_OpenDatagramOneCipher, valid, 1);
BENCHMARK_CAPTURE(BM_OpenDatagramOneCipher, wrong_key, 9);

// TransportKeys::open with tKey (key 1) and `previous` previous keys (2, 3,
// ...); the datagram sealed under `sealer`, from a session on `session` (0:
// no session claims it).
void BM_OpenUnderKeys(benchmark::State& state, int previous, std::uint8_t sealer, std::uint8_t session) {
    std::vector<Bytes> older;
    for (int i = 0; i < previous; ++i) older.push_back(key(static_cast<std::uint8_t>(2 + i)));
    auto keys = TransportKeys::create(key(1), older);
    auto sessionCipher = session ? DatagramCipher::create(key(session)) : nullptr;
    const Bytes sealed = sealedUnder(key(sealer));
    Bytes buf = sealed;
    std::array<std::uint8_t, kMaxDatagramSize> scratch{};
    for (auto _ : state) {
        std::copy(sealed.begin(), sealed.end(), buf.begin());
        auto opened = keys->open(buf, sessionCipher.get(), scratch);
        benchmark::DoNotOptimize(opened);
    }
}
// previousTKeys unset.
BENCHMARK_CAPTURE(BM_OpenUnderKeys, unset_valid, 0, 1, 0);
BENCHMARK_CAPTURE(BM_OpenUnderKeys, unset_valid_session, 0, 1, 1);
BENCHMARK_CAPTURE(BM_OpenUnderKeys, unset_wrong_key, 0, 9, 0);
// One previous key.
BENCHMARK_CAPTURE(BM_OpenUnderKeys, one_previous_tkey, 1, 1, 0);
BENCHMARK_CAPTURE(BM_OpenUnderKeys, one_previous_tkey_session, 1, 1, 1);
BENCHMARK_CAPTURE(BM_OpenUnderKeys, one_previous_old_key_session, 1, 2, 2);
BENCHMARK_CAPTURE(BM_OpenUnderKeys, one_previous_old_key_no_session, 1, 2, 0);
BENCHMARK_CAPTURE(BM_OpenUnderKeys, one_previous_wrong_key, 1, 9, 0);
BENCHMARK_CAPTURE(BM_OpenUnderKeys, one_previous_wrong_key_from_session, 1, 9, 2);
// Two previous keys.
BENCHMARK_CAPTURE(BM_OpenUnderKeys, two_previous_wrong_key, 2, 9, 0);

}  // namespace
}  // namespace qel

BENCHMARK_MAIN();
