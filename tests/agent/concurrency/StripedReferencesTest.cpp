// References to one object that threads take and let go of, each counted on its thread's stripe.

#include "agent/concurrency/StripedReferences.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/concurrency/ThreadNumber.h"

namespace vln {
namespace agent {
namespace {

// A thread's reference leaves the counts other threads write alone: the fault it prevents is one
// count that every thread taking a reference writes.
TEST(StripedReferencesTest, AnotherThreadsReferenceLeavesThisThreadsCountAlone) {
    const StripedReferences<int> references(std::make_shared<int>(7));
    const std::shared_ptr<int> own = references.reference();
    const long ownCount = own.use_count();
    std::shared_ptr<int> other;
    std::thread([&] { other = references.reference(); }).join();
    EXPECT_EQ(own.get(), other.get());
    EXPECT_EQ(ownCount, own.use_count());
    EXPECT_EQ(7, *other);
}

// A thread that makes requests alongside this one, while threads that make none (as the agent's
// own) hold thread numbers, counts its references alone: chosen by thread number, a thread whose
// number is this one's plus a multiple of the stripes shared this thread's count, as the eighth
// of eight request threads did with the first.
TEST(StripedReferencesTest, ARequestThreadCountsAloneWhateverNumbersIdleThreadsHold) {
    constexpr std::size_t kNumberStripes = 8;
    constexpr int kNone = -1;
    const std::size_t ownNumber = threadNumber();
    const StripedReferences<int> references(std::make_shared<int>(7));
    std::atomic<std::size_t> numberPlusOne{0};
    std::atomic<int> requesting{kNone};
    std::atomic<long> otherCount{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Each new thread takes the smallest free number and stays alive until the test's end, idle
    // unless its number falls on this thread's stripe of numbers: that one makes requests.
    bool found = false;
    while (!found && threads.size() < 4 * kNumberStripes) {
        numberPlusOne = 0;
        const int index = static_cast<int>(threads.size());
        threads.emplace_back([&, index] {
            numberPlusOne = threadNumber() + 1;
            while (requesting.load() != index && !done.load()) {
                std::this_thread::yield();
            }
            if (requesting.load() == index) {
                const std::shared_ptr<int> own = references.reference();
                otherCount = own.use_count();
                while (!done.load()) {
                    std::this_thread::yield();
                }
            }
        });
        while (numberPlusOne.load() == 0) {
            std::this_thread::yield();
        }
        found = (numberPlusOne.load() - 1) % kNumberStripes == ownNumber % kNumberStripes;
    }
    requesting = found ? static_cast<int>(threads.size()) - 1 : kNone;
    while (found && otherCount.load() == 0) {
        std::this_thread::yield();
    }
    const std::shared_ptr<int> own = references.reference();
    EXPECT_TRUE(found) << "no thread took a number on this thread's stripe of numbers";
    EXPECT_EQ(2, own.use_count()) << "this thread's stripe: its own reference and this one";
    EXPECT_EQ(2, otherCount.load()) << "the other thread's stripe: its own reference and the other's";
    done = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// The object lives while the references or any reference handed out does, whichever goes last.
TEST(StripedReferencesTest, TheObjectLivesWhileAnyReferenceDoes) {
    const std::shared_ptr<int> target = std::make_shared<int>(7);
    const std::weak_ptr<int> watch = target;
    std::optional<StripedReferences<int>> references(std::in_place, target);
    std::shared_ptr<int> own = references->reference();
    std::shared_ptr<int> other;
    std::thread([&] { other = references->reference(); }).join();
    references.reset();
    own.reset();
    EXPECT_FALSE(watch.expired());
    other.reset();
    EXPECT_EQ(1, watch.use_count()) << "only the test's own reference is left";
}

}  // namespace
}  // namespace agent
}  // namespace vln
