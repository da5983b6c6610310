// Secure random numbers. Two sources:
//  - osRandomBytes: the operating system's source (getrandom), for keys and seeds;
//  - randomBytes / randInt: a per-thread ChaCha20 stream keyed from the OS source
//    and re-keyed at intervals, for per-message pads and per-datagram nonces,
//    where a system call per draw would cost microseconds.
// Neither reports failure: when the OS cannot supply randomness the process
// stops with a fatal error.
#pragma once

#include <cstdint>
#include <span>

namespace qel {

void osRandomBytes(std::span<std::uint8_t> out);
void randomBytes(std::span<std::uint8_t> out);
// Uniform in the closed range lo..hi (lo <= hi), without modulo bias, from the
// per-thread generator. A range with hi < lo gives lo.
std::int64_t randInt(std::int64_t lo, std::int64_t hi);

}  // namespace qel
