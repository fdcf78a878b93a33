/*
 * Moves held-back line counts into one mutex-guarded list, which write() later empties into a
 * logger.
 */
#include "agent/core/LeftoverCounts.h"

#include <exception>

#include "agent/core/RepeatedLineLimit.h"

namespace vln {
namespace agent {

void LeftoverCounts::takeFrom(const RepeatedLines& lines) noexcept {
    try {
        std::vector<RepeatedLines::Count> taken;
        lines.takeHeldBack(taken);
        if (taken.empty()) {
            return;
        }
        // Taken only when there is something to add, so an empty take never waits here.
        const std::lock_guard<std::mutex> lock(mutex_);
        counts_.insert(counts_.end(), taken.begin(), taken.end());
    } catch (const std::exception&) {
        // Out of memory in a deleter: the state still goes, without its counts.
    }
}

void LeftoverCounts::write(const Logger& logger) {
    std::vector<RepeatedLines::Count> counts;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Swapping empties the list, so no count is written twice and takeFrom() need not wait for
        // the logging.
        counts.swap(counts_);
    }
    for (const RepeatedLines::Count& count : counts) {
        RepeatedLineLimit::writeCount(logger, count.channel, count.level, count.pattern, count.count);
    }
}

}  // namespace agent
}  // namespace vln
