#pragma once

#include <atomic>
#include <type_traits>

namespace vln {
namespace agent {

// A count that many threads add to and that nobody reads to learn about other data: statistics,
// quotas of a minute, serial numbers. No increment is lost, and each returns a count of its own,
// but the count orders nothing else (relaxed). Compiles to the plain atomic operations.
template <class T>
class RelaxedCounter {
public:
    static_assert(std::is_unsigned<T>::value, "a count wraps around rather than overflows");
    static_assert(std::atomic<T>::is_always_lock_free, "counting must never wait on a hidden lock");

    constexpr RelaxedCounter() noexcept : count_{0} {}
    RelaxedCounter(const RelaxedCounter&) = delete;
    RelaxedCounter& operator=(const RelaxedCounter&) = delete;

    // The count this increment made it: 1 for the first.
    T increment() noexcept { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // For a count of things running: a stop without a matching start leaves zero, not a count
    // wrapped around to the largest.
    void decrementUnlessZero() noexcept {
        T current = count_.load(std::memory_order_relaxed);
        while (current > 0 && !count_.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
        }
    }
    T load() const noexcept { return count_.load(std::memory_order_relaxed); }
    void reset() noexcept { count_.store(0, std::memory_order_relaxed); }
    // The count, leaving zero, with no increment lost between the read and the reset.
    T take() noexcept { return count_.exchange(0, std::memory_order_relaxed); }

private:
    std::atomic<T> count_;
};

}  // namespace agent
}  // namespace vln
