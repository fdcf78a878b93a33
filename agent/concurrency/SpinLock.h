#pragma once

#include <atomic>
#include <cstdint>

namespace vln {
namespace agent {

// A one-byte lock for critical sections no longer than a pointer copy: configuration readers
// on the transaction hot path take it without a mutex or a system call in the common case.
// Usable with std::lock_guard.
class SpinLock {
public:
    // What a waiter does after its failed attempt number k (counted from 0): spin at once a few
    // times, then spin with a pause hint, then let other threads run, then alternate yielding
    // with short sleeps so a preempted holder gets the processor back.
    enum class Backoff { RETRY, PAUSE, YIELD, SLEEP };
    static Backoff backoffAfterFailedAttempt(std::uint64_t attempt) noexcept;
    // Waits as backoffAfterFailedAttempt says: for any waiter that polls a word.
    static void backOff(std::uint64_t attempt) noexcept;

    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    // The free lock is taken inline; only a waiter leaves for the out-of-line back-off.
    void lock() noexcept {
        if (!locked_.exchange(true, std::memory_order_acquire)) {
            return;
        }
        lockAfterFailedAttempt();
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    void lockAfterFailedAttempt() noexcept;

    std::atomic<bool> locked_{false};
};

}  // namespace agent
}  // namespace vln
