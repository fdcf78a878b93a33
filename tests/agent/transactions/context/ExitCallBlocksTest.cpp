#include "agent/transactions/context/ExitCallBlocks.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/concurrency/StripedAddressMap.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"
#include "tests/support/AtThreadEnd.h"
#include "tests/support/RunConcurrently.h"

namespace vln {
namespace agent {
namespace {

using Registry = StripedAddressMap<const void*, int, ExitCallBlocks::kRegistryStripeBits>;

constexpr int kThreads = 8;

// Each thread's requests of 32 calls key a registry of exit calls by the blocks the thread keeps:
// eight threads alive together take theirs from the allocator at once. Few of the addresses may
// fall on a stripe that another thread's address falls on too, or the threads pass that stripe's
// cache line between their cores at every call there.
TEST(ExitCallBlocksTest, TheBlocksThreadsKeepAtOnceFallOnStripesOfTheirOwnInTheirRegistry) {
    std::array<std::vector<const void*>, kThreads> kept;
    std::atomic<int> taken{0};
    test::runConcurrently(kThreads, [&kept, &taken](int thread) {
        ExitCallBlocks& blocks = ExitCallBlocks::ofThisThread();
        std::vector<void*> held;
        for (std::size_t i = 0; i < ExitCallBlocks::kKept; ++i) {
            held.push_back(blocks.take(sizeof(ExitCall)));
        }
        kept[thread].assign(held.begin(), held.end());
        ++taken;
        while (taken.load() < kThreads) {
            std::this_thread::yield();
        }
        for (void* block : held) {
            blocks.give(block, sizeof(ExitCall));
        }
    });
    std::map<std::size_t, std::set<int>> threadsOfStripe;
    for (int thread = 0; thread < kThreads; ++thread) {
        for (const void* address : kept[thread]) {
            threadsOfStripe[Registry::stripeIndex(address)].insert(thread);
        }
    }
    std::size_t shared = 0;
    std::size_t all = 0;
    for (const std::vector<const void*>& addresses : kept) {
        for (const void* address : addresses) {
            ++all;
            shared += threadsOfStripe[Registry::stripeIndex(address)].size() > 1 ? 1 : 0;
        }
    }
    ASSERT_EQ(kThreads * ExitCallBlocks::kKept, all);
    // Hashed over 4096 stripes about one in twenty; over 256, more than one in two.
    EXPECT_LT(shared * 5, all) << shared << " of " << all << " addresses share their stripe with another thread";
}

// The memory of calls and requests freed and taken by a thread-local destructor that runs after
// the thread's kept blocks are gone goes straight back to the allocator and comes from it: none is
// kept in blocks already destroyed, where no destructor would free it (the leak check sees it).
// What the thread took leaves its blocks empty at their end, so that their destructor frees none.
TEST(ExitCallBlocksTest, AtTheThreadsEndCallsAndRequestsFreeAndTakeTheirMemoryWithTheAllocator) {
    using Context = BusinessTransactionContext;
    void* call = nullptr;
    void* context = nullptr;
    std::vector<std::size_t> keptLate;
    test::runLateAtThreadEnd(
        [&] {
            call = ExitCall::operator new(sizeof(ExitCall));
            context = Context::operator new(sizeof(Context));
        },
        [&] {
            for (int round = 0; round < 2; ++round) {
                ExitCall::operator delete(call, sizeof(ExitCall));
                Context::operator delete(context, sizeof(Context));
                keptLate.push_back(ExitCallBlocks::ofThisThread().keptCount());
                call = ExitCall::operator new(sizeof(ExitCall));
                context = Context::operator new(sizeof(Context));
            }
            ExitCall::operator delete(call, sizeof(ExitCall));
            Context::operator delete(context, sizeof(Context));
        });
    EXPECT_EQ(keptLate, (std::vector<std::size_t>{0, 0}));
}

}  // namespace
}  // namespace agent
}  // namespace vln
