/*
 * Checks a spin lock from two sides: the back-off step chosen for a given number of failed
 * attempts, as a plain function call, and the exclusion it gives to real threads that take it
 * through std::lock_guard.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/concurrency/SpinLock.h"

namespace vln {
namespace agent {
namespace {

using Backoff = SpinLock::Backoff;

TEST(SpinLockTest, BackoffGrowsWithTheNumberOfFailedAttempts) {
    // The cases sit on both sides of each change: 3 and 4, 15 and 16, 31 and 32. From 32 on, the
    // even attempts listed sleep and the odd ones yield.
    const std::vector<std::pair<std::uint64_t, Backoff>> cases = {
        {0, Backoff::RETRY},  {3, Backoff::RETRY},    {4, Backoff::PAUSE},       {15, Backoff::PAUSE},
        {16, Backoff::YIELD}, {31, Backoff::YIELD},   {32, Backoff::SLEEP},      {33, Backoff::YIELD},
        {34, Backoff::SLEEP}, {1001, Backoff::YIELD}, {1000000, Backoff::SLEEP},
    };
    for (const auto& [attempt, expected] : cases) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(expected, SpinLock::backoffAfterFailedAttempt(attempt));
    }
}

TEST(SpinLockTest, WaiterGetsTheLockOnlyAfterItIsReleased) {
    SpinLock lock;
    std::atomic<bool> acquired{false};
    lock.lock();
    std::thread waiter([&] {
        std::lock_guard<SpinLock> guard(lock);
        acquired = true;
    });

    // Long enough for the waiter to pass every back-off stage.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A waiter that has not started yet also passes this, so a slow machine cannot make it fail
    // falsely.
    EXPECT_FALSE(acquired.load());
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

TEST(SpinLockTest, ExcludesConcurrentHolders) {
    SpinLock lock;
    std::uint64_t counter = 0;
    constexpr int kThreads = 4;
    constexpr int kIncrements = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < kIncrements; ++j) {
                std::lock_guard<SpinLock> guard(lock);
                // A plain integer on purpose: without exclusion, increments could overwrite each
                // other and the sum fall short of 80000.
                ++counter;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(static_cast<std::uint64_t>(kThreads) * kIncrements, counter);
}

}  // namespace
}  // namespace agent
}  // namespace vln
