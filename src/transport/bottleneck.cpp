/*
 * Models the queue as a single time, busyUntilUs_, at which all that was accepted will have left.
 * queuedBytes() converts what remains until then into bytes, and admit() moves it on by each
 * datagram's sending time.
 */
#include "transport/bottleneck.h"

#include <algorithm>

namespace qel {

std::size_t Bottleneck::queuedBytes(std::uint64_t nowUs) const {
    if (shape_.rate == 0) return 0;
    const double left = busyUntilUs_ - static_cast<double>(nowUs);
    if (left <= 0) return 0;
    return static_cast<std::size_t>(left * static_cast<double>(shape_.rate) / 1e6);
}

std::optional<std::uint64_t> Bottleneck::admit(std::uint64_t nowUs, std::size_t bytes) {
    if (shape_.rate == 0) {
        carried_ += bytes;
        return nowUs;
    }
    // An idle link takes a datagram of any size, even one larger than queueBytes.
    const std::size_t queued = queuedBytes(nowUs);
    // Drop-tail: a datagram that finds the queue too full to take it is lost.
    if (queued > 0 && queued + bytes > shape_.queueBytes) {
        ++dropped_;
        return std::nullopt;
    }
    const double start = std::max(busyUntilUs_, static_cast<double>(nowUs));
    // At 1000000 bytes per second, 1500 bytes reaching an idle link at 0 leave at 1500. The double
    // keeps fractions of a microsecond.
    busyUntilUs_ = start + static_cast<double>(bytes) * 1e6 / static_cast<double>(shape_.rate);
    carried_ += bytes;
    return static_cast<std::uint64_t>(busyUntilUs_);
}

}  // namespace qel
