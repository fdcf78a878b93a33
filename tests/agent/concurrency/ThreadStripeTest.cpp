// The application's threads alive together write stripes of their own while there are enough,
// whatever numbers the agent's own threads and the host's other threads hold.

#include "agent/concurrency/ThreadStripe.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/concurrency/ReaderSlot.h"
#include "agent/concurrency/ThreadNumber.h"
#include "tests/support/ThreadsAliveTogether.h"

namespace vln {
namespace agent {
namespace {

constexpr std::size_t kBystander = kThreadStripes;

// Bystanders (threads that take a thread number and a reader slot, as the agent's own threads
// do, but never a stripe) ask in turns with the first threads that take a stripe, so that thread
// numbers would give those every other stripe. The bystanders and the calling thread hold no
// stripe the others could want, so the first kThreadStripes threads, the caller included, hold
// one each and the next kThreadStripes take one each in turn: every stripe ends up with exactly
// two threads.
TEST(ThreadStripeTest, LiveThreadsHoldStripesOfTheirOwnThenShareThemEvenly) {
    constexpr std::size_t kBystanders = kThreadStripes;
    constexpr std::size_t kStriped = 2 * kThreadStripes - 1;
    const std::size_t own = threadStripe();
    ASSERT_LT(own, kThreadStripes);
    std::atomic<std::size_t> turn{0};
    const std::vector<std::size_t> stripes =
        test::askedByThreadsAliveTogether(kBystanders + kStriped, [&turn](std::size_t thread) {
            while (turn.load() != thread) {
                std::this_thread::yield();
            }
            std::size_t stripe = kBystander;
            if (thread < 2 * kBystanders && thread % 2 == 0) {
                threadNumber();
                readerSlot();
            } else {
                stripe = threadStripe();
                EXPECT_EQ(stripe, threadStripe()) << "a thread keeps its stripe";
            }
            turn.fetch_add(1);
            return stripe;
        });
    std::array<std::size_t, kThreadStripes> threadsOf{};
    ++threadsOf[own];
    for (const std::size_t stripe : stripes) {
        if (stripe != kBystander) {
            ASSERT_LT(stripe, kThreadStripes);
            ++threadsOf[stripe];
        }
    }
    for (std::size_t stripe = 0; stripe < kThreadStripes; ++stripe) {
        EXPECT_EQ(2u, threadsOf[stripe]) << "stripe " << stripe;
    }
    EXPECT_EQ(own, threadStripe()) << "the caller keeps its stripe";
}

}  // namespace
}  // namespace agent
}  // namespace vln
