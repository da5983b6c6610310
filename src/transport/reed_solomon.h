// The systematic Reed-Solomon erasure code of the FEC layer: GF(2^8) with the
// reduction polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D) and generator 2.
//
// The S x D encoding matrix is M = V x T^-1, where V[r][c] = r^c in the field
// (0^0 = 1) and T is the top D x D block of V; so the top D rows of M are the
// identity and row D + j holds the coefficients of parity shard j. Any D of the
// S shards give back the others. The byte work runs on ISA-L's SIMD kernels.
//
// The matrix and encoding tables of each pair of counts are built once per
// process and shared; an instance adds its own scratch space for decoding and
// is used by one thread at a time (the FEC encoder or decoder of one session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel {

class ReedSolomon {
public:
    static constexpr int kMaxTotalShards = 256;

    // None unless 1 <= dataShards, 1 <= parityShards and their sum is at most 256.
    static std::unique_ptr<ReedSolomon> create(int dataShards, int parityShards);

    int dataShards() const { return d_; }
    int parityShards() const { return p_; }
    int totalShards() const { return d_ + p_; }

    // Row r (0 <= r < S) of the encoding matrix: D coefficients.
    std::span<const std::uint8_t> matrixRow(int r) const;

    // Computes the P parity shards from the D data shards, all `len` bytes long.
    void encode(std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity,
                std::size_t len);

    // Adds data shard `index` (len bytes; bytes beyond count as zero) to the P
    // parity shards, which hold at least len bytes: starting from zeroed parity,
    // adding every data shard once gives what encode() computes.
    void addToParity(int index, const std::uint8_t* data, std::span<std::uint8_t* const> parity, std::size_t len);

    // Rebuilds the missing data shards of one group. shards has S entries of `len`
    // bytes, present[i] tells whether shard i holds its content; for every data
    // index i that is not present, shards[i] must point to `len` writable bytes,
    // which receive the recovered content. Missing parity shards are not rebuilt.
    // False (nothing written) when fewer than D shards are present.
    bool reconstructData(std::span<std::uint8_t* const> shards, std::span<const bool> present,
                         std::size_t len);

    // The shared part: S x D matrix (row-major) and ISA-L tables of its parity rows.
    struct Code {
        std::vector<std::uint8_t> matrix;
        std::vector<std::uint8_t> encodeTables;
    };

private:
    ReedSolomon(int dataShards, int parityShards, std::shared_ptr<const Code> code);

    int d_;
    int p_;
    std::shared_ptr<const Code> code_;
    // Decoding scratch, sized once so that decoding allocates nothing.
    std::vector<std::uint8_t> sub_;           // D x D rows of the chosen shards
    std::vector<std::uint8_t> inverse_;       // its inverse
    std::vector<std::uint8_t> decodeRows_;    // up to P rows of D coefficients
    std::vector<std::uint8_t> decodeTables_;
    std::vector<std::uint8_t*> sources_;
    std::vector<std::uint8_t*> targets_;
};

// Field helpers (also used by tests and the reference decoder there).
std::uint8_t gfMul(std::uint8_t a, std::uint8_t b);
std::uint8_t gfPow(std::uint8_t base, int exponent);

}  // namespace qel
