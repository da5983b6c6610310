#include "crypto/random.h"

#include <sys/random.h>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "util/log.h"

namespace qel {
namespace {

// The per-thread generator: a ChaCha20 key stream with fast key erasure. Every
// refill produces kBlock bytes; the first 32 replace the key at once, the rest
// are handed out and wiped as they are used, so a later look at the memory
// cannot reconstruct bytes already drawn. The key is replaced by fresh bytes
// from the operating system after kReseedBytes of output.
constexpr std::size_t kKeySize = crypto_stream_chacha20_KEYBYTES;
constexpr std::size_t kBlock = 512;
constexpr std::size_t kReseedBytes = std::size_t{1} << 20;

struct Generator {
    std::array<std::uint8_t, kKeySize> key{};
    std::array<std::uint8_t, kBlock> buf{};
    std::size_t pos = kBlock;        // next unused byte of buf
    std::size_t sinceSeed = kReseedBytes;  // forces a seed before the first draw

    Generator() {
        // Selects libsodium's fastest ChaCha20 code; safe to repeat and to call
        // from several threads.
        if (sodium_init() < 0) fatal("cannot initialise the random generator library");
    }
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;
    ~Generator() {
        sodium_memzero(key.data(), key.size());
        sodium_memzero(buf.data(), buf.size());
    }

    void refill() {
        if (sinceSeed >= kReseedBytes) {
            osRandomBytes(key);
            sinceSeed = 0;
        }
        static constexpr std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> kNonce{};
        crypto_stream_chacha20(buf.data(), buf.size(), kNonce.data(), key.data());
        std::memcpy(key.data(), buf.data(), kKeySize);
        sodium_memzero(buf.data(), kKeySize);
        pos = kKeySize;
        sinceSeed += kBlock - kKeySize;
    }

    void fill(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            if (pos == kBlock) refill();
            std::size_t take = std::min(n, kBlock - pos);
            std::memcpy(out, buf.data() + pos, take);
            std::memset(buf.data() + pos, 0, take);
            pos += take;
            out += take;
            n -= take;
        }
    }
};

Generator& threadGenerator() {
    thread_local Generator g;
    return g;
}

std::uint64_t randomU64() {
    std::uint8_t b[8];
    threadGenerator().fill(b, sizeof b);
    std::uint64_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

}  // namespace

void osRandomBytes(std::span<std::uint8_t> out) {
    std::uint8_t* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        ssize_t got = ::getrandom(p, left, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal(std::string("cannot read the system random source: ") + std::strerror(errno));
        }
        p += got;
        left -= static_cast<std::size_t>(got);
    }
}

void randomBytes(std::span<std::uint8_t> out) {
    threadGenerator().fill(out.data(), out.size());
}

std::int64_t randInt(std::int64_t lo, std::int64_t hi) {
    if (hi <= lo) return lo;
    // Width of the range minus one, computed without signed overflow.
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    std::uint64_t offset;
    if (span == std::numeric_limits<std::uint64_t>::max()) {
        offset = randomU64();
    } else {
        // Multiply-and-shift with rejection of the biased low part (Lemire).
        const std::uint64_t n = span + 1;
        const std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n
        unsigned __int128 m;
        do {
            m = static_cast<unsigned __int128>(randomU64()) * n;
        } while (static_cast<std::uint64_t>(m) < threshold);
        offset = static_cast<std::uint64_t>(m >> 64);
    }
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + offset);
}

}  // namespace qel
