/*
 * Checks a counter shared by several threads: that increments get distinct counts, that taking the
 * count loses nothing, and that decrementing stops at zero. The concurrent tests run their body
 * through onThreads, which returns only after joining its threads, so the totals can then be read
 * without further synchronization.
 */
#include "agent/concurrency/RelaxedCounter.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vln {
namespace agent {
namespace {

constexpr int kCountingThreads = 4;
constexpr std::uint32_t kIncrementsEach = 10000;

// Runs body on kCountingThreads threads at once and waits for them.
template <class Body>
void onThreads(Body body) {
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kCountingThreads; ++thread) {
        // The index is copied because the loop goes on changing it; body can be a reference
        // because it outlives the joins below.
        threads.emplace_back([&body, thread] { body(thread); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// Serial numbers and quotas rely on it: two increments never return the same count.
TEST(RelaxedCounterTest, EveryIncrementGetsACountOfItsOwn) {
    RelaxedCounter<std::uint32_t> counter;
    // One vector for each thread, so push_back needs no lock that would order the increments under
    // test.
    std::vector<std::vector<std::uint32_t>> counts(kCountingThreads);
    onThreads([&](int thread) {
        for (std::uint32_t i = 0; i < kIncrementsEach; ++i) {
            counts[thread].push_back(counter.increment());
        }
    });
    std::vector<std::uint32_t> all;
    for (const std::vector<std::uint32_t>& ofThread : counts) {
        all.insert(all.end(), ofThread.begin(), ofThread.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(kCountingThreads * kIncrementsEach, all.size());
    for (std::uint32_t i = 0; i < all.size(); ++i) {
        // Sorted, the counts must run from 1 to 40000 without a gap. Counts of 1, 2, 2 would fail
        // at i = 2, where 3 is due.
        ASSERT_EQ(i + 1, all[i]);
    }
    EXPECT_EQ(kCountingThreads * kIncrementsEach, counter.load());
}

// What one thread takes while others count goes into exactly one of its takes.
TEST(RelaxedCounterTest, TakingWhileOthersCountLosesNoIncrement) {
    RelaxedCounter<std::uint64_t> counter;
    // Thread 0 takes while the other three count, hence one less than kCountingThreads.
    std::atomic<int> counting{kCountingThreads - 1};
    std::uint64_t taken = 0;
    onThreads([&](int thread) {
        if (thread == 0) {
            while (counting.load() > 0) {
                taken += counter.take();
            }
            return;
        }
        for (std::uint32_t i = 0; i < kIncrementsEach; ++i) {
            counter.increment();
        }
        counting.fetch_sub(1);
    });
    // Increments made after thread 0's last take are still in the counter, so they are collected
    // here, after the joins.
    taken += counter.take();
    EXPECT_EQ((kCountingThreads - 1) * kIncrementsEach, taken);
    EXPECT_EQ(0U, counter.load());
}

TEST(RelaxedCounterTest, DecrementUnlessZeroStopsAtZero) {
    struct Case {
        std::uint64_t increments;
        std::uint64_t decrements;
        std::uint64_t left;
    };
    // In the last case two decrements bring 2 to 0 and the other three leave it there.
    const Case cases[] = {{0, 1, 0}, {3, 1, 2}, {2, 2, 0}, {2, 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.increments);
        SCOPED_TRACE(c.decrements);
        RelaxedCounter<std::uint64_t> counter;
        for (std::uint64_t i = 0; i < c.increments; ++i) {
            counter.increment();
        }
        for (std::uint64_t i = 0; i < c.decrements; ++i) {
            counter.decrementUnlessZero();
        }
        EXPECT_EQ(c.left, counter.load());
    }
}

// More stops than starts racing each other: none of them wraps the count around.
TEST(RelaxedCounterTest, RacingDecrementsNeverWrapAround) {
    RelaxedCounter<std::uint32_t> counter;
    onThreads([&](int thread) {
        for (std::uint32_t i = 0; i < kIncrementsEach; ++i) {
            if (thread % 2 == 0) {
                counter.increment();
            }
            // Even threads add one and take two, odd ones only take. The first decrement cancels
            // the round's own increment or finds zero, so the count ends at zero; an unchecked
            // decrement at zero would give 4294967295.
            counter.decrementUnlessZero();
            counter.decrementUnlessZero();
        }
    });
    EXPECT_EQ(0U, counter.load());
}

}  // namespace
}  // namespace agent
}  // namespace vln
