/*
 * Slow path of a contended spin lock: each round waits as its attempt number dictates, then
 * retries the exchange, until one finds the lock free.
 */
#include "agent/concurrency/SpinLock.h"

#include <chrono>
#include <thread>

#include <immintrin.h>

namespace vln {
namespace agent {

namespace {

constexpr std::uint64_t kLastImmediateRetry = 3;
constexpr std::uint64_t kLastPause = 15;
constexpr std::uint64_t kLastYieldOnly = 31;
constexpr std::chrono::microseconds kSleep{1};

}  // namespace

SpinLock::Backoff SpinLock::backoffAfterFailedAttempt(std::uint64_t attempt) noexcept {
    if (attempt <= kLastImmediateRetry) {
        return Backoff::RETRY;
    }
    if (attempt <= kLastPause) {
        return Backoff::PAUSE;
    }
    // Attempts 16 to 31 all yield; from 32 on the parity decides, so 32 sleeps, 33 yields, 34
    // sleeps.
    if (attempt <= kLastYieldOnly || attempt % 2 == 1) {
        return Backoff::YIELD;
    }
    return Backoff::SLEEP;
}

void SpinLock::backOff(std::uint64_t attempt) noexcept {
    switch (backoffAfterFailedAttempt(attempt)) {
        case Backoff::RETRY:
            break;
        case Backoff::PAUSE:
            _mm_pause();
            break;
        case Backoff::YIELD:
            std::this_thread::yield();
            break;
        case Backoff::SLEEP:
            std::this_thread::sleep_for(kSleep);
            break;
    }
}

void SpinLock::lockAfterFailedAttempt() noexcept {
    for (std::uint64_t attempt = 0;; ++attempt) {
        backOff(attempt);
        // A false old value means this thread took the lock; acquire pairs with the release store
        // in unlock, making the previous holder's writes visible.
        if (!locked_.exchange(true, std::memory_order_acquire)) {
            return;
        }
    }
}

}  // namespace agent
}  // namespace vln
