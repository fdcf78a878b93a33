#pragma once

#include <atomic>
#include <cstdint>

namespace vln {
namespace agent {

// A mutex of four bytes for the handle objects, one or two of which every open request holds:
// std::mutex takes forty. The free mutex is taken and given back by one atomic instruction each,
// without a call into the C library; a waiter sleeps in the kernel until the holder's unlock
// wakes it, so that a long hold costs the waiters no processor time. Usable with
// std::lock_guard; not recursive.
class CompactMutex {
public:
    CompactMutex() = default;
    CompactMutex(const CompactMutex&) = delete;
    CompactMutex& operator=(const CompactMutex&) = delete;

    void lock() noexcept {
        std::uint32_t expected = kFree;
        if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
            lockAfterWaiting();
        }
    }

    void unlock() noexcept {
        if (state_.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) {
            wakeOneWaiter();
        }
    }

private:
    // Free, held, and held while a thread sleeps or is about to sleep on the word.
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kHeld = 1;
    static constexpr std::uint32_t kHeldWithWaiters = 2;

    void lockAfterWaiting() noexcept;
    void wakeOneWaiter() noexcept;

    std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace agent
}  // namespace vln
