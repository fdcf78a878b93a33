// A reader slot belongs to one live thread at a time; a thread keeps it for its life and gives it
// back when it ends.

#include "agent/concurrency/ReaderSlot.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agent/concurrency/AsymmetricFence.h"

namespace vln {
namespace agent {
namespace {

// The count of threads that report kNoReaderSlot is checked along with the distinctness of the
// slots handed out.
TEST(ReaderSlotTest, LiveThreadsHoldDistinctSlotsUntilTheSlotsRunOut) {
    if (!asymmetric_fence::available()) {
        GTEST_SKIP() << "without the asymmetric fence no thread has a slot";
    }
    // Four threads more than there are slots, so at least four have to come away with
    // kNoReaderSlot.
    constexpr std::size_t kThreads = kReaderSlots + 4;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> slots;
    bool release = false;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            const std::size_t slot = readerSlot();
            EXPECT_EQ(slot, readerSlot()) << "a thread keeps its slot";
            std::unique_lock<std::mutex> lock(mutex);
            slots.push_back(slot);
            changed.notify_all();
            // Each thread stays alive here, keeping its slot. If it ended early, its slot could
            // pass to a later thread and appear twice in slots without any fault.
            changed.wait(lock, [&] { return release; });
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Nobody is released until all have reported, which makes all kThreads threads alive at
        // once.
        changed.wait(lock, [&] { return slots.size() == kThreads; });
        release = true;
        changed.notify_all();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::size_t> held;
    std::size_t without = 0;
    for (std::size_t slot : slots) {
        if (slot == kNoReaderSlot) {
            ++without;
        } else {
            EXPECT_LT(slot, kReaderSlots);
            EXPECT_TRUE(held.insert(slot).second) << "slot " << slot << " leased twice";
        }
    }
    // A lower bound, since a slot held by another thread of the process would leave one more of
    // these without.
    EXPECT_GE(without, kThreads - kReaderSlots);
}

TEST(ReaderSlotTest, TheSlotsOfEndedThreadsGoToNewOnes) {
    if (!asymmetric_fence::available()) {
        GTEST_SKIP() << "without the asymmetric fence no thread has a slot";
    }
    // Three times as many threads as slots, run one after another: if ended threads kept theirs,
    // the later turns would find none.
    for (std::size_t t = 0; t < 3 * kReaderSlots; ++t) {
        std::size_t slot = kNoReaderSlot;
        std::thread([&slot] { slot = readerSlot(); }).join();
        EXPECT_NE(kNoReaderSlot, slot) << "thread " << t;
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
