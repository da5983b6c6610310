#include "transport/reed_solomon.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace qel {

std::uint8_t gfMul(std::uint8_t a, std::uint8_t b) {
    return ::gf_mul(a, b);
}

std::uint8_t gfPow(std::uint8_t base, int exponent) {
    std::uint8_t result = 1;  // base^0 = 1, 0^0 included
    for (int i = 0; i < exponent; ++i) result = gfMul(result, base);
    return result;
}

namespace {

// ISA-L picks its SIMD kernels on the first call of a coding function and
// stores the choice in a plain global; make that first call once, before any
// two sessions can race to it.
void selectKernelsOnce() {
    static const bool selected = [] {
        std::uint8_t coefficient = 1;
        std::uint8_t tables[32];
        std::uint8_t in[64] = {};
        std::uint8_t out[64];
        std::uint8_t* src[1] = {in};
        std::uint8_t* dst[1] = {out};
        ec_init_tables(1, 1, &coefficient, tables);
        ec_encode_data(64, 1, 1, tables, src, dst);
        return true;
    }();
    (void)selected;
}

// M for D data and P parity shards; none when T cannot be inverted.
std::shared_ptr<const ReedSolomon::Code> buildCode(int dataShards, int parityShards) {
    const int s = dataShards + parityShards;
    const auto d = static_cast<std::size_t>(dataShards);
    // V[r][c] = r^c; T is its top D x D block (rows 0..D-1 are distinct points,
    // so T is invertible, and so is any D-row block of V for S <= 256).
    std::vector<std::uint8_t> v(static_cast<std::size_t>(s) * d);
    for (int r = 0; r < s; ++r)
        for (int c = 0; c < dataShards; ++c)
            v[static_cast<std::size_t>(r) * d + static_cast<std::size_t>(c)] =
                gfPow(static_cast<std::uint8_t>(r), c);
    std::vector<std::uint8_t> t(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(d * d));
    std::vector<std::uint8_t> tInv(d * d);
    if (gf_invert_matrix(t.data(), tInv.data(), dataShards) != 0) return nullptr;
    auto code = std::make_shared<ReedSolomon::Code>();
    code->matrix.resize(static_cast<std::size_t>(s) * d);
    code->encodeTables.resize(static_cast<std::size_t>(32 * dataShards * parityShards));
    // M = V x T^-1.
    for (int r = 0; r < s; ++r) {
        for (int c = 0; c < dataShards; ++c) {
            std::uint8_t sum = 0;
            for (int k = 0; k < dataShards; ++k)
                sum ^= gfMul(v[static_cast<std::size_t>(r) * d + static_cast<std::size_t>(k)],
                             tInv[static_cast<std::size_t>(k) * d + static_cast<std::size_t>(c)]);
            code->matrix[static_cast<std::size_t>(r) * d + static_cast<std::size_t>(c)] = sum;
        }
    }
    ec_init_tables(dataShards, parityShards, code->matrix.data() + d * d, code->encodeTables.data());
    return code;
}

// Every code built so far, by its counts: a code is built once per process.
std::shared_ptr<const ReedSolomon::Code> cachedCode(int dataShards, int parityShards) {
    static std::mutex mutex;
    static std::map<std::pair<int, int>, std::shared_ptr<const ReedSolomon::Code>> codes;
    const std::lock_guard lock(mutex);
    auto& slot = codes[{dataShards, parityShards}];
    if (!slot) slot = buildCode(dataShards, parityShards);
    return slot;
}

}  // namespace

std::unique_ptr<ReedSolomon> ReedSolomon::create(int dataShards, int parityShards) {
    if (dataShards < 1 || parityShards < 1 || dataShards + parityShards > kMaxTotalShards)
        return nullptr;
    selectKernelsOnce();
    auto code = cachedCode(dataShards, parityShards);
    if (!code) return nullptr;
    return std::unique_ptr<ReedSolomon>(new ReedSolomon(dataShards, parityShards, std::move(code)));
}

ReedSolomon::ReedSolomon(int dataShards, int parityShards, std::shared_ptr<const Code> code)
    : d_(dataShards),
      p_(parityShards),
      code_(std::move(code)),
      sub_(static_cast<std::size_t>(dataShards * dataShards)),
      inverse_(static_cast<std::size_t>(dataShards * dataShards)),
      decodeRows_(static_cast<std::size_t>(parityShards * dataShards)),
      decodeTables_(static_cast<std::size_t>(32 * dataShards * parityShards)),
      sources_(static_cast<std::size_t>(dataShards)),
      targets_(static_cast<std::size_t>(parityShards)) {}

std::span<const std::uint8_t> ReedSolomon::matrixRow(int r) const {
    const auto d = static_cast<std::size_t>(d_);
    return std::span<const std::uint8_t>(code_->matrix).subspan(static_cast<std::size_t>(r) * d, d);
}

void ReedSolomon::encode(std::span<const std::uint8_t* const> data,
                         std::span<std::uint8_t* const> parity, std::size_t len) {
    if (data.size() != static_cast<std::size_t>(d_) || parity.size() != static_cast<std::size_t>(p_))
        return;
    for (int i = 0; i < d_; ++i) sources_[static_cast<std::size_t>(i)] = const_cast<std::uint8_t*>(data[static_cast<std::size_t>(i)]);
    std::copy(parity.begin(), parity.end(), targets_.begin());
    // ISA-L only reads the tables; its signature lacks the const.
    auto* tables = const_cast<std::uint8_t*>(code_->encodeTables.data());
    ec_encode_data(static_cast<int>(len), d_, p_, tables, sources_.data(), targets_.data());
}

void ReedSolomon::addToParity(int index, const std::uint8_t* data, std::span<std::uint8_t* const> parity,
                              std::size_t len) {
    if (index < 0 || index >= d_ || parity.size() != static_cast<std::size_t>(p_) || len == 0) return;
    std::copy(parity.begin(), parity.end(), targets_.begin());
    auto* tables = const_cast<std::uint8_t*>(code_->encodeTables.data());
    ec_encode_data_update(static_cast<int>(len), d_, p_, index, tables, const_cast<std::uint8_t*>(data),
                          targets_.data());
}

bool ReedSolomon::reconstructData(std::span<std::uint8_t* const> shards, std::span<const bool> present,
                                  std::size_t len) {
    const auto s = static_cast<std::size_t>(d_ + p_);
    const auto d = static_cast<std::size_t>(d_);
    if (shards.size() != s || present.size() != s) return false;

    // The first D present shards (data before parity) and the rows that made them.
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < s && chosen < d; ++i) {
        if (!present[i]) continue;
        std::memcpy(&sub_[chosen * d], &code_->matrix[i * d], d);
        sources_[chosen] = shards[i];
        ++chosen;
    }
    if (chosen < d) return false;

    std::size_t missing = 0;
    for (std::size_t i = 0; i < d; ++i)
        if (!present[i]) ++missing;
    if (missing == 0) return true;

    // chosen = sub x data, so data = sub^-1 x chosen: row i of the inverse
    // rebuilds data shard i.
    if (gf_invert_matrix(sub_.data(), inverse_.data(), d_) != 0) return false;
    std::size_t row = 0;
    for (std::size_t i = 0; i < d; ++i) {
        if (present[i]) continue;
        std::memcpy(&decodeRows_[row * d], &inverse_[i * d], d);
        targets_[row] = shards[i];
        ++row;
    }
    ec_init_tables(d_, static_cast<int>(missing), decodeRows_.data(), decodeTables_.data());
    ec_encode_data(static_cast<int>(len), d_, static_cast<int>(missing), decodeTables_.data(),
                   sources_.data(), targets_.data());
    return true;
}

}  // namespace qel
