/*
 * Turns KCP output into sealed datagrams and received datagrams back into KCP input, with optional
 * FEC. Outbound, KCP bytes are written behind the room left for the nonce and shard header, so one
 * packet carries them until it is sent. Inbound, opening is a separate step, so a listener can
 * open a datagram, look up its conversation and pass the same plaintext on. Results are views into
 * reused storage that the next call on the same path overwrites.
 */
#include "transport/datagram_path.h"

#include <algorithm>
#include <cstring>

#include "util/bytes.h"

namespace qel {

static_assert(kMaxShardContent == kMaxDatagramPlaintext - kShardHeaderSize,
              "FEC shards are sized to fill the largest datagram");

namespace {

// Enough for the fields read at this length: the shard type at bytes 4 and 5, and the conv of an
// out-of-band shard at bytes 8 to 11.
constexpr std::size_t kMinPlaintext = 12;
constexpr std::size_t kMinConvDataShard = kDataShardHeaderSize + kKcpHeaderSize;  // 32

}  // namespace

// Signed arithmetic lets a tiny or negative mtu fall below the limit instead of wrapping to a huge
// size. With FEC, 1500 is cut to 1472 and gives 1436; 60 gives 24, a header with no room for data,
// so none.
std::optional<std::size_t> kcpMtuFor(std::int64_t mtu, bool fec) {
    const std::int64_t overhead = static_cast<std::int64_t>(fec ? kFecDatagramOverhead : kPlainDatagramOverhead);
    const std::int64_t kcp = std::min<std::int64_t>(mtu, kMaxDatagramSize) - overhead;
    if (kcp <= static_cast<std::int64_t>(kKcpHeaderSize)) return std::nullopt;
    return static_cast<std::size_t>(kcp);
}

// ---------------------------------------------------------------- outbound

std::unique_ptr<OutboundPath> OutboundPath::create(DatagramCipherPtr cipher, int dataShards, int parityShards,
                                                   std::shared_ptr<PacketPool> pool) {
    if (!cipher) return nullptr;
    std::unique_ptr<FecEncoder> encoder;
    if (dataShards != 0) {
        encoder = FecEncoder::create(dataShards, parityShards);
        if (!encoder) return nullptr;
    }
    if (!pool) pool = std::make_shared<PacketPool>();
    return std::unique_ptr<OutboundPath>(new OutboundPath(std::move(cipher), std::move(encoder), std::move(pool)));
}

// kcpMtu_ is computed from encoder_, so encoder_ must stay declared before it in the class. The
// default MTU gives 1364 with FEC and 1372 without, so the optional holds a value here.
OutboundPath::OutboundPath(DatagramCipherPtr cipher, std::unique_ptr<FecEncoder> encoder,
                           std::shared_ptr<PacketPool> pool)
    : cipher_(std::move(cipher)),
      encoder_(std::move(encoder)),
      pool_(std::move(pool)),
      kcpMtu_(*kcpMtuFor(kDefaultMtu, encoder_ != nullptr)) {
    const std::size_t p = encoder_ ? static_cast<std::size_t>(encoder_->parityShards()) : 0;
    parityPlain_.resize(p);
    out_.reserve(1 + p);
}

// An area handed out earlier keeps its old length; after a cut, send() refuses a buffer longer
// than the new limit.
bool OutboundPath::setMtu(std::int64_t mtu) {
    auto kcp = kcpMtuFor(mtu, encoder_ != nullptr);
    if (!kcp) return false;
    kcpMtu_ = *kcp;
    return true;
}

std::size_t OutboundPath::kcpOffset() const {
    return kDatagramNonceSize + (encoder_ ? kDataShardHeaderSize : 0);
}

std::span<std::uint8_t> OutboundPath::kcpArea() {
    if (!next_) next_ = pool_->take();
    return std::span<std::uint8_t>(next_->bytes).subspan(kcpOffset(), kcpMtu_);
}

std::span<PacketPtr> OutboundPath::send(std::span<const std::uint8_t> kcp, std::uint64_t nowMs) {
    out_.clear();
    if (kcp.size() < kKcpHeaderSize || kcp.size() > kcpMtu_) return {};
    auto area = kcpArea();
    // memmove, because the source may overlap the area, for example as a later part of the same
    // packet.
    if (kcp.data() != area.data()) std::memmove(area.data(), kcp.data(), kcp.size());
    std::span<std::uint8_t> buffer(next_->bytes);

    std::size_t plaintextSize = kcp.size();
    int parity = 0;
    if (encoder_) {
        plaintextSize += kDataShardHeaderSize;
        // Fills in the 8-byte shard header before the KCP bytes and codes the plaintext, which
        // sealing then overwrites. Zero or less means that no parity follows.
        parity = encoder_->encode(buffer.subspan(kDatagramNonceSize, plaintextSize), nowMs);
        // The encoder has added the shard to its group's parity, so the buffer can be sealed now.
    }
    next_->len = static_cast<std::uint16_t>(cipher_->sealInPlace(buffer, plaintextSize).size());
    out_.push_back(std::move(next_));
    if (parity <= 0) return out_;

    const std::size_t paritySize = encoder_->parityShardSize();
    const auto due = static_cast<std::size_t>(parity);
    for (std::size_t j = 0; j < due; ++j) {
        out_.push_back(pool_->take());
        parityPlain_[j] = std::span<std::uint8_t>(out_.back()->bytes).subspan(kDatagramNonceSize, paritySize);
    }
    // writeParity does nothing unless it gets exactly as many spans as are due, and adaptive
    // parity can make that fewer than P, hence first(due).
    encoder_->writeParity(std::span(parityPlain_).first(due));
    // Starts at 1 because out_[0] is sealed already.
    for (std::size_t j = 1; j < out_.size(); ++j)
        out_[j]->len = static_cast<std::uint16_t>(cipher_->sealInPlace(out_[j]->bytes, paritySize).size());
    return out_;
}

// ----------------------------------------------------------------- inbound

std::expected<std::span<std::uint8_t>, stats::DatagramDrop> openDatagram(const DatagramCipher& cipher,
                                                                         std::span<std::uint8_t> datagram) {
    auto plaintext = cipher.openInPlace(datagram);
    if (!plaintext) return std::unexpected(stats::DatagramDrop::authentication);
    if (plaintext->size() < kMinPlaintext) return std::unexpected(stats::DatagramDrop::malformed);
    return *plaintext;
}

std::unique_ptr<InboundPath> InboundPath::create(DatagramCipherPtr cipher, int dataShards, int parityShards) {
    if (!cipher) return nullptr;
    std::unique_ptr<FecDecoder> decoder;
    if (dataShards != 0) {
        decoder = FecDecoder::create(dataShards, parityShards);
        if (!decoder) return nullptr;
    }
    return std::unique_ptr<InboundPath>(new InboundPath(std::move(cipher), std::move(decoder)));
}

InboundPath::InboundPath(DatagramCipherPtr cipher, std::unique_ptr<FecDecoder> decoder)
    : cipher_(std::move(cipher)), decoder_(std::move(decoder)) {
    // One direct run and at most P <= 255 recovered ones per datagram.
    out_.reserve(ReedSolomon::kMaxTotalShards);
}

std::span<const KcpInput> InboundPath::receive(std::span<std::uint8_t> datagram) {
    auto plaintext = openDatagram(*cipher_, datagram);
    if (!plaintext) {
        ++(plaintext.error() == stats::DatagramDrop::authentication ? counts_.forged : counts_.malformed);
        out_.clear();
        return {};
    }
    return receivePlaintext(*plaintext);
}

std::span<const KcpInput> InboundPath::receivePlaintext(std::span<const std::uint8_t> plaintext) {
    out_.clear();
    if (plaintext.size() < kMinPlaintext) return {};
    // A plain KCP segment has its cmd and frg bytes at this offset, so a value that is no shard
    // type marks the plain form.
    switch (loadLe16(plaintext.data() + 4)) {
    case kShardTypeData:
        out_.push_back(KcpInput{plaintext.subspan(kDataShardHeaderSize), false});
        break;
    case kShardTypeParity:
        break;
    case kShardTypeOutOfBand:
        return {};
    default:
        out_.push_back(KcpInput{plaintext, false});
        return out_;
    }

    // The 1+1 code is only a starting guess. If the peer sends 10+3, the data shard with id 1
    // falls where 1+1 expects parity, and that mismatch makes the decoder work out the real
    // counts.
    if (!decoder_) decoder_ = FecDecoder::create(1, 1);
    for (auto content : decoder_->decode(plaintext)) {
        // A recovered X_c starts with its shardLen, which counts itself; one that
        // does not fit (or carries no KCP bytes) is dropped.
        if (content.size() < 2) continue;
        // Recovered content is as long as the longest shard held for its group, padded with zeros.
        // With 502 bytes and a shardLen of 102, the 100 bytes from offset 2 are KCP data and the
        // rest is padding.
        const std::size_t shardLen = loadLe16(content.data());
        if (shardLen <= 2 || shardLen > content.size()) continue;
        out_.push_back(KcpInput{content.subspan(2, shardLen - 2), true});
        ++counts_.recovered;
    }
    return out_;
}

// ----------------------------------------------------------- demultiplexing

ConvLookup lookupConv(std::span<const std::uint8_t> plaintext) {
    ConvLookup r;
    if (plaintext.size() < kMinPlaintext) return r;
    const std::uint8_t* p = plaintext.data();
    switch (loadLe16(p + 4)) {
    case kShardTypeData:
        if (plaintext.size() < kMinConvDataShard) {
            r.kind = ConvLookup::none;
        } else {
            // The same fields as in the plain form, conv at 0 and sn at 12, moved 8 bytes on by
            // the shard header.
            r = ConvLookup{ConvLookup::found, loadLe32(p + kDataShardHeaderSize), loadLe32(p + kDataShardHeaderSize + 12)};
        }
        return r;
    case kShardTypeParity:
        r.kind = ConvLookup::none;
        return r;
    case kShardTypeOutOfBand:
        return ConvLookup{ConvLookup::found, loadLe32(p + kDataShardHeaderSize), 0};
    default:
        if (plaintext.size() < kKcpHeaderSize) return r;
        return ConvLookup{ConvLookup::found, loadLe32(p), loadLe32(p + 12)};
    }
}

}  // namespace qel
