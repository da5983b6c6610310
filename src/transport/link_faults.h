// What a link does to the datagrams of one direction: the one description of a
// faulty link, shared by the in-memory network, the lossy UDP proxy and the
// simulated links of the transport tests. Each user draws from its own seeded
// generator, so a run repeats exactly.
//
// In order: with a `rate`, a datagram first crosses a bottleneck (it leaves at
// that rate through a drop-tail queue of `queueBytes`, and is dropped when the
// queue is full), waiting its time there on top of the delay. Then it is lost
// with probability `loss`; a survivor is delivered twice with probability
// `duplicate`; each copy waits `delay` plus a uniform 0..`jitter`, and with
// probability `reorder` a further `reorderDelay` plus a uniform
// 0..`reorderSpread`, so that later datagrams overtake it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "transport/bottleneck.h"

namespace qel {

struct LinkFaults {
    double loss = 0;
    double duplicate = 0;
    double reorder = 0;
    std::chrono::microseconds delay{0};   // one way, every datagram
    std::chrono::microseconds jitter{0};
    std::chrono::microseconds reorderDelay{2000};
    std::chrono::microseconds reorderSpread{0};
    std::uint64_t rate = 0;  // bytes per second; 0: no bottleneck
    std::size_t queueBytes = 0;

    BottleneckShape bottleneck() const { return BottleneckShape{rate, queueBytes}; }
};

}  // namespace qel
