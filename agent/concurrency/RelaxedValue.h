#pragma once

#include <atomic>

namespace vln {
namespace agent {

// A value shared by threads that need nothing else ordered by it: a setting or a flag read on
// its own, whose readers act on whatever value they see. Every operation is atomic on the value
// alone (relaxed), so one exchange or compare-and-swap among racing threads still has exactly
// one winner. Compiles to the plain atomic operations.
template <class T>
class RelaxedValue {
public:
    static_assert(std::atomic<T>::is_always_lock_free, "readers must never wait on a hidden lock");

    constexpr RelaxedValue() noexcept : value_{} {}
    constexpr explicit RelaxedValue(T value) noexcept : value_(value) {}
    RelaxedValue(const RelaxedValue&) = delete;
    RelaxedValue& operator=(const RelaxedValue&) = delete;

    T load() const noexcept { return value_.load(std::memory_order_relaxed); }
    void store(T value) noexcept { value_.store(value, std::memory_order_relaxed); }
    // The value before this call.
    T exchange(T value) noexcept { return value_.exchange(value, std::memory_order_relaxed); }
    // Stores desired if the value is still expected; else false, with expected set to the value.
    bool compareExchange(T& expected, T desired) noexcept {
        return value_.compare_exchange_strong(expected, desired, std::memory_order_relaxed);
    }

private:
    std::atomic<T> value_;
};

}  // namespace agent
}  // namespace vln
