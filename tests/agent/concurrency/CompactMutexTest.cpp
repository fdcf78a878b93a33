#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/concurrency/CompactMutex.h"
#include "tests/support/RunConcurrently.h"

namespace vln {
namespace agent {
namespace {

// Threads that take the mutex in turn never overlap, and each sees what the one before wrote:
// no increment of the plain counter is lost (ThreadSanitizer also reports the race, were there
// one).
TEST(CompactMutexTest, HoldersNeverOverlapAndSeeEachOthersWrites) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    CompactMutex mutex;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    long counter = 0;
    test::runConcurrently(kThreads, [&](int) {
        for (int round = 0; round < kRounds; ++round) {
            const std::lock_guard<CompactMutex> lock(mutex);
            if (inside.exchange(true)) {
                ++overlaps;
            }
            ++counter;
            inside.store(false);
        }
    });
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

// Threads that arrive while the mutex is held wait for it (asleep once they give up spinning)
// and each is let in after the holder's unlock: a lost wake-up would leave one waiting forever.
TEST(CompactMutexTest, EveryThreadWaitingThroughAHoldGetsTheMutex) {
    constexpr int kWaiters = 3;
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        CompactMutex mutex;
        std::atomic<int> arriving{0};
        std::atomic<int> entered{0};
        mutex.lock();
        std::vector<std::thread> waiters;
        for (int w = 0; w < kWaiters; ++w) {
            waiters.emplace_back([&] {
                ++arriving;
                const std::lock_guard<CompactMutex> lock(mutex);
                ++entered;
            });
        }
        while (arriving.load() < kWaiters) {
            std::this_thread::yield();
        }
        // Gives the waiters the time to reach the kernel's wait; none can enter meanwhile.
        for (int i = 0; i < 100; ++i) {
            std::this_thread::yield();
        }
        EXPECT_EQ(entered.load(), 0) << "round " << round;
        mutex.unlock();
        for (std::thread& waiter : waiters) {
            waiter.join();
        }
        EXPECT_EQ(entered.load(), kWaiters) << "round " << round;
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
