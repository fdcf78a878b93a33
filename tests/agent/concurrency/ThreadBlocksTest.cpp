#include "agent/concurrency/ThreadBlocks.h"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/AtThreadEnd.h"

namespace vln {
namespace agent {
namespace {

struct Counted {
    explicit Counted(int value) : value(value) {}
    int value;
    char padding[100] = {};
};

// The block of an object made by allocate_shared with the allocator: the object with its count.
using Made = std::shared_ptr<Counted>;

Made make(int value) { return std::allocate_shared<Counted>(ThreadBlockAllocator<Counted>(), value); }

TEST(ThreadBlocksTest, AnObjectFreedOnItsThreadLeavesItsBlockForTheNextOne) {
    Made first = make(1);
    const void* const firstAddress = first.get();
    first.reset();
    Made second = make(2);
    EXPECT_EQ(second.get(), firstAddress);
    EXPECT_EQ(second->value, 2);
}

TEST(ThreadBlocksTest, AThreadKeepsAtMostItsBoundAndGivesTheRestBack) {
    using Blocks = ThreadBlocks<8>;
    Blocks blocks;
    std::vector<void*> taken;
    for (std::size_t index = 0; index < Blocks::kKept + 3; ++index) {
        taken.push_back(blocks.take(64));
    }
    EXPECT_EQ(blocks.keptCount(), 0U);
    for (void* block : taken) {
        blocks.give(block, 64);
    }
    EXPECT_EQ(blocks.keptCount(), Blocks::kKept);
    // The last kept is the first handed out again; a block of another size is not one of them.
    EXPECT_EQ(blocks.take(64), taken[Blocks::kKept - 1]);
    void* const other = blocks.take(32);
    EXPECT_EQ(blocks.keptCount(), Blocks::kKept - 1);
    ::operator delete(other);
    blocks.give(taken[Blocks::kKept - 1], 64);
}

// A block freed on another thread stays with that thread, whose end gives it back to the
// allocator (the leak check sees it otherwise); the maker's thread keeps nothing of it.
TEST(ThreadBlocksTest, ABlockFreedOnAnotherThreadStaysWithThatThread) {
    ThreadBlockAllocator<Counted> allocator;
    Counted* const block = allocator.allocate(1);
    const std::size_t keptHere = threadBlocksOfSize<sizeof(Counted)>().keptCount();
    std::thread other([&allocator, block] {
        allocator.deallocate(block, 1);
        EXPECT_EQ(threadBlocksOfSize<sizeof(Counted)>().keptCount(), 1U);
        Counted* const again = allocator.allocate(1);
        EXPECT_EQ(again, block);
        allocator.deallocate(again, 1);
    });
    other.join();
    EXPECT_EQ(threadBlocksOfSize<sizeof(Counted)>().keptCount(), keptHere);
}

TEST(ThreadBlocksTest, ArraysGoToTheAllocatorWithoutTouchingTheKeptBlocks) {
    ThreadBlockAllocator<Counted> allocator;
    const std::size_t kept = threadBlocksOfSize<sizeof(Counted)>().keptCount();
    Counted* const many = allocator.allocate(3);
    allocator.deallocate(many, 3);
    EXPECT_EQ(threadBlocksOfSize<sizeof(Counted)>().keptCount(), kept);
}

// Blocks freed and taken by a thread-local destructor that runs after the thread's blocks are
// gone go straight back to the allocator and come from it: nothing is kept where no destructor
// will free it (the leak check sees it), nor in blocks already destroyed. The block the thread
// took leaves its blocks empty at their end, so that their destructor frees nothing.
TEST(ThreadBlocksTest, AfterTheBlocksOfItsThreadAreGoneBlocksGoStraightBackToTheAllocator) {
    ThreadBlockAllocator<Counted> allocator;
    Counted* taken = nullptr;
    std::vector<std::size_t> keptLate;
    test::runLateAtThreadEnd([&] { taken = allocator.allocate(1); },
                             [&] {
                                 allocator.deallocate(taken, 1);
                                 keptLate.push_back(threadBlocksOfSize<sizeof(Counted)>().keptCount());
                                 Counted* const again = allocator.allocate(1);
                                 allocator.deallocate(again, 1);
                                 keptLate.push_back(threadBlocksOfSize<sizeof(Counted)>().keptCount());
                             });
    EXPECT_EQ(keptLate, (std::vector<std::size_t>{0, 0}));
}

}  // namespace
}  // namespace agent
}  // namespace vln
