// One direction of a bottleneck link: datagrams leave at a fixed rate through
// a drop-tail queue of a given size. Pure: the caller passes the time. The
// in-memory network puts one on each direction it is told to limit, and the
// tests of the sending rules run it in virtual time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qel {

struct BottleneckShape {
    std::uint64_t rate = 0;        // bytes per second; 0: no bottleneck
    std::size_t queueBytes = 0;    // what may wait beside the datagram being sent
};

class Bottleneck {
public:
    explicit Bottleneck(BottleneckShape shape = {}) : shape_(shape) {}

    // A datagram of `bytes` reaches the queue at `nowUs`: when its last byte
    // has left, or none when the queue is full (it is dropped).
    std::optional<std::uint64_t> admit(std::uint64_t nowUs, std::size_t bytes);
    // Bytes waiting at `nowUs`, the one being sent included.
    std::size_t queuedBytes(std::uint64_t nowUs) const;

    const BottleneckShape& shape() const { return shape_; }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t carriedBytes() const { return carried_; }

private:
    BottleneckShape shape_;
    double busyUntilUs_ = 0;  // when what is queued has left
    std::uint64_t dropped_ = 0;
    std::uint64_t carried_ = 0;
};

}  // namespace qel
