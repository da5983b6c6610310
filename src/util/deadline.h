// A point in time after which a wait gives up; none means wait without limit.
#pragma once

#include <chrono>
#include <optional>

namespace qel {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

inline bool deadlinePassed(const Deadline& d) { return d && Clock::now() >= *d; }

}  // namespace qel
