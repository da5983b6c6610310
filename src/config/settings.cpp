/*
 * Keeps the record in force in one atomic shared pointer: publishing swaps the whole record, while
 * a reader's earlier snapshot keeps its old one alive.
 */
#include "config/settings.h"

#include <atomic>

namespace qel {
namespace {

std::atomic<std::shared_ptr<const Settings>>& slot() {
    static std::atomic<std::shared_ptr<const Settings>> s{std::make_shared<const Settings>()};
    return s;
}

}  // namespace

std::shared_ptr<const Settings> currentSettings() { return slot().load(std::memory_order_acquire); }

void publishSettings(std::shared_ptr<const Settings> settings) {
    slot().store(std::move(settings), std::memory_order_release);
}

}  // namespace qel
