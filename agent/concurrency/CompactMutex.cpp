#include "agent/concurrency/CompactMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vln {
namespace agent {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel waits on the mutex's word itself");

std::uint32_t* kernelWord(std::atomic<std::uint32_t>& word) { return reinterpret_cast<std::uint32_t*>(&word); }

}  // namespace

void CompactMutex::lockAfterWaiting() noexcept {
    // Taken with waiters marked, since this thread cannot know whether others still sleep: the
    // unlock then wakes one more than needed at worst, never one fewer. The kernel sleeps only
    // while the word still says held with waiters, so an unlock in between is never missed.
    while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree) {
        ::syscall(SYS_futex, kernelWord(state_), FUTEX_WAIT_PRIVATE, kHeldWithWaiters, nullptr, nullptr, 0);
    }
}

void CompactMutex::wakeOneWaiter() noexcept {
    ::syscall(SYS_futex, kernelWord(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace agent
}  // namespace vln
