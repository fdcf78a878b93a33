#pragma once

#include <atomic>
#include <cstdint>

#include "agent/transactions/BusinessTransactionRuntime.h"

namespace vln {
namespace agent {

// The slow, very slow and stall thresholds of a transaction as every thread that ends one of
// its requests reads them: a sequence lock, so that readers write nothing shared and never
// wait, yet always classify against one whole set (a set half old, half new could call a
// request slow that neither set calls slow). One writer at a time, serialised by the owner;
// a reader retries only while a change is being written.
class PublishedThresholds {
public:
    void publish(std::int64_t slow, std::int64_t verySlow, std::int64_t stall) {
        const std::uint32_t version = version_.load(std::memory_order_relaxed);
        version_.store(version + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        slow_.store(slow, std::memory_order_relaxed);
        verySlow_.store(verySlow, std::memory_order_relaxed);
        stall_.store(stall, std::memory_order_relaxed);
        version_.store(version + 2, std::memory_order_release);
    }

    // A threshold of 0 is not set: every request is normal until slow and very slow are set.
    BusinessTransactionRuntime runtimeStatus(std::int64_t timeTakenMillis) const {
        std::int64_t slow = 0;
        std::int64_t verySlow = 0;
        std::int64_t stall = 0;
        for (;;) {
            const std::uint32_t before = version_.load(std::memory_order_acquire);
            slow = slow_.load(std::memory_order_relaxed);
            verySlow = verySlow_.load(std::memory_order_relaxed);
            stall = stall_.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1U) == 0 && version_.load(std::memory_order_relaxed) == before) {
                break;
            }
        }
        if (slow == 0 || verySlow == 0 || timeTakenMillis <= slow) {
            return BusinessTransactionRuntime::NORMAL;
        }
        if (timeTakenMillis <= verySlow) {
            return BusinessTransactionRuntime::SLOW;
        }
        if (stall != 0 && timeTakenMillis > stall) {
            return BusinessTransactionRuntime::STALL;
        }
        return BusinessTransactionRuntime::VERY_SLOW;
    }

    std::int64_t slow() const { return slow_.load(std::memory_order_relaxed); }

private:
    // Odd while a change is being written.
    std::atomic<std::uint32_t> version_{0};
    std::atomic<std::int64_t> slow_{0};
    std::atomic<std::int64_t> verySlow_{0};
    std::atomic<std::int64_t> stall_{0};
};

}  // namespace agent
}  // namespace vln
