#include "util/stats.h"

namespace qel::stats {

constinit Counters processCounters;

}  // namespace qel::stats
