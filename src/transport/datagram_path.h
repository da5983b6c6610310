// The datagram paths of one session, between its KCP engine and its socket.
//
// Outbound (OutboundPath::send), for each buffer of whole KCP segments (written
// by the engine straight into the next datagram's packet, kcpArea()):
//   1. FEC off: the plaintext is the buffer.
//   2. FEC on: the plaintext is the next data shard (FecEncoder);
//   3. sealed in place with a fresh nonce: the datagram to send;
//   4. FEC on, when the buffer completed its group within the 500 ms rule: the
//      group's P parity shards follow, each sealed as a datagram of its own;
//   5. the datagrams leave as packets, the caller takes them by move (the
//      session's send queue), and the next buffer gets a packet of the pool.
// Inbound (InboundPath::receive), for each datagram from the session's peer:
//   1-3. opened in place (openDatagram); short, forged or damaged ones go;
//   4-8. by the shard type at plaintext offset 4: plain -> the whole plaintext
//        goes to KCP; data shard -> its KCP bytes go to KCP at once, then the
//        shard to the FecDecoder; parity -> the FecDecoder only; out-of-band ->
//        dropped;
//   9. every recovered data shard whose shardLen fits goes to KCP, marked
//      recovered (the engine takes no window or round-trip sample from it).
// The server's listener opens datagrams itself to find their session
// (openDatagram, lookupConv) and hands the plaintext to receivePlaintext.
//
// The paths are pure (the clock is passed in), reuse their buffers (no
// allocation per datagram once warm: the packets come back to the pool) and
// are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "transport/datagram_cipher.h"
#include "transport/fec.h"
#include "transport/send_queue.h"
#include "util/stats.h"

namespace qel {

inline constexpr std::size_t kKcpHeaderSize = 24;
inline constexpr std::int64_t kDefaultMtu = 1400;
inline constexpr std::size_t kFecDatagramOverhead = kDatagramOverhead + kDataShardHeaderSize;  // 36
inline constexpr std::size_t kPlainDatagramOverhead = kDatagramOverhead;                       // 28

// The KCP MTU for a configured MTU: min(mtu, 1472) less the datagram overhead
// (36 with FEC, 28 without); none when that leaves 24 bytes or less.
std::optional<std::size_t> kcpMtuFor(std::int64_t mtu, bool fec);

class OutboundPath {
public:
    // dataShards 0 (and parityShards 0): FEC off. None for other unusable shard
    // counts (FEC needs 1 <= D, 1 <= P, D + P <= 256) or a missing cipher.
    // Packets come from `pool` (a pool of its own when null).
    static std::unique_ptr<OutboundPath> create(DatagramCipherPtr cipher, int dataShards, int parityShards,
                                                std::shared_ptr<PacketPool> pool = nullptr);

    bool fecEnabled() const { return encoder_ != nullptr; }
    const FecEncoder* encoder() const { return encoder_.get(); }
    // Parity that follows loss (FecEncoder::setAdaptiveParity), and the loss
    // it follows; no effect with FEC off.
    void setAdaptiveParity(bool on) {
        if (encoder_) encoder_->setAdaptiveParity(on);
    }
    void setLossEstimate(double loss) {
        if (encoder_) encoder_->setLossEstimate(loss);
    }

    // Applies min(mtu, 1472); false (nothing changed) when the KCP MTU would be
    // 24 bytes or less. A new path starts at MTU 1400.
    bool setMtu(std::int64_t mtu);
    std::size_t kcpMtu() const { return kcpMtu_; }
    std::size_t mss() const { return kcpMtu_ - kKcpHeaderSize; }

    // Where the next buffer's KCP bytes go in the next datagram's packet
    // (kcpMtu() bytes; the same area until send() took that packet). The
    // session's engine gathers its segments there (KcpEngine::setOutputArea),
    // so send() finds them in place; a buffer from anywhere else is copied in.
    std::span<std::uint8_t> kcpArea();

    // Turns one buffer of whole KCP segments (24 to kcpMtu() bytes, kcpArea()
    // or anywhere else) into the datagrams to send, in order: the buffer's
    // datagram, then any parity datagrams, each sealed in its own packet.
    // nowMs is the sender's monotonic clock in milliseconds. The caller takes
    // the packets by move before the next call; one it does not keep goes
    // back to the pool (PacketPool::give). Empty when the buffer's size is out
    // of range.
    std::span<PacketPtr> send(std::span<const std::uint8_t> kcp, std::uint64_t nowMs);

    const std::shared_ptr<PacketPool>& pool() const { return pool_; }

private:
    OutboundPath(DatagramCipherPtr cipher, std::unique_ptr<FecEncoder> encoder, std::shared_ptr<PacketPool> pool);
    std::size_t kcpOffset() const;

    DatagramCipherPtr cipher_;
    std::unique_ptr<FecEncoder> encoder_;
    std::shared_ptr<PacketPool> pool_;
    std::size_t kcpMtu_;
    PacketPtr next_;                                  // the next datagram's packet, once asked for
    std::vector<std::span<std::uint8_t>> parityPlain_;
    std::vector<PacketPtr> out_;
};

// KCP bytes for the engine's input; `recovered` ones came from FEC recovery.
struct KcpInput {
    std::span<const std::uint8_t> bytes;
    bool recovered;
};

class InboundPath {
public:
    // dataShards 0: this side sends without FEC; a FecDecoder with D = P = 1 is
    // then made at the first FEC datagram and tunes itself to the sender. None
    // for other unusable shard counts or a missing cipher.
    static std::unique_ptr<InboundPath> create(DatagramCipherPtr cipher, int dataShards, int parityShards);

    // Inbound steps 1-9 for one received datagram, opened in place. The runs
    // point into `datagram` and into the path; they stay valid until the next
    // call and while `datagram` is unchanged. Empty for a discarded datagram.
    std::span<const KcpInput> receive(std::span<std::uint8_t> datagram);

    // Steps 4-9 for a plaintext that was opened already (the listener's way).
    std::span<const KcpInput> receivePlaintext(std::span<const std::uint8_t> plaintext);

    // Null until this path has seen FEC, when it was made with FEC off.
    const FecDecoder* decoder() const { return decoder_.get(); }

    // What the receives since the last take did that the statistics count:
    // datagrams dropped at opening, by reason, and runs recovered by FEC. The
    // path counts; whoever drives it adds them to the process statistics.
    struct Counts {
        std::uint64_t forged = 0;     // did not authenticate
        std::uint64_t malformed = 0;  // opened, shorter than a datagram's header
        std::uint64_t recovered = 0;  // KCP runs recovered by FEC
    };
    Counts takeCounts() { return std::exchange(counts_, Counts{}); }

private:
    explicit InboundPath(DatagramCipherPtr cipher, std::unique_ptr<FecDecoder> decoder);

    DatagramCipherPtr cipher_;
    std::unique_ptr<FecDecoder> decoder_;
    std::vector<KcpInput> out_;
    Counts counts_;
};

// Inbound steps 1-3: the plaintext of a datagram, opened in place, or why it is
// dropped (the caller counts it): `authentication` when the datagram is shorter
// than 28 bytes or fails authentication, `malformed` when it holds a plaintext
// shorter than 12 bytes.
std::expected<std::span<std::uint8_t>, stats::DatagramDrop> openDatagram(const DatagramCipher& cipher,
                                                                         std::span<std::uint8_t> datagram);

// The conversation fields a listener reads from an opened plaintext to match it
// with a session.
struct ConvLookup {
    enum Kind {
        discard,  // a plain form shorter than 24 bytes (or a plaintext under 12)
        none,     // no conversation fields: a parity shard or a data shard under 32 bytes
        found,    // conv and sn below
    };
    Kind kind = discard;
    std::uint32_t conv = 0;
    std::uint32_t sn = 0;
};
ConvLookup lookupConv(std::span<const std::uint8_t> plaintext);

}  // namespace qel
