#include "agent/concurrency/CompactMutex.h"

#include "agent/concurrency/Futex.h"

namespace vln {
namespace agent {

void CompactMutex::lockAfterWaiting() noexcept {
    // Taken with waiters marked, since this thread cannot know whether others still sleep: the
    // unlock then wakes one more than needed at worst, never one fewer. The kernel sleeps only
    // while the word still says held with waiters, so an unlock in between is never missed.
    while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree) {
        sleepWhile(state_, kHeldWithWaiters);
    }
}

void CompactMutex::wakeOneWaiter() noexcept { wakeOne(state_); }

}  // namespace agent
}  // namespace vln
