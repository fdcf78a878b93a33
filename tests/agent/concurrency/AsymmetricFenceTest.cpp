#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent/concurrency/AsymmetricFence.h"

namespace vln {
namespace agent {
namespace {

TEST(AsymmetricFenceTest, AvailabilityIsFixedForTheProcess) {
    const bool first = asymmetric_fence::available();
    std::atomic<bool> fromOtherThread{!first};
    std::thread([&] { fromOtherThread = asymmetric_fence::available(); }).join();
    EXPECT_EQ(first, fromOtherThread.load());
    EXPECT_EQ(first, asymmetric_fence::available());
}

// The handshake the fence exists for: each side stores its flag and then loads the other's.
// With the light half on one side and the heavy half on the other, at least one side must see
// the other's store in every round, as with two full fences.
TEST(AsymmetricFenceTest, OrdersAStoreThenLoadHandshakeInEveryRound) {
    if (!asymmetric_fence::available()) {
        GTEST_SKIP() << "the kernel offers no process-wide barrier here";
    }
    constexpr int kRounds = 20000;
    std::atomic<int> round{0};
    std::atomic<int> readerFlag{0};
    std::atomic<int> writerFlag{0};
    std::atomic<int> readerSaw{0};
    std::atomic<int> writerSaw{0};
    std::atomic<int> arrived{0};
    int bothMissed = 0;

    std::thread reader([&] {
        for (int r = 1; r <= kRounds; ++r) {
            while (round.load(std::memory_order_acquire) != r) {
            }
            readerFlag.store(r, std::memory_order_relaxed);
            asymmetric_fence::light();
            readerSaw.store(writerFlag.load(std::memory_order_relaxed), std::memory_order_relaxed);
            arrived.fetch_add(1, std::memory_order_acq_rel);
        }
    });
    for (int r = 1; r <= kRounds; ++r) {
        arrived.store(0, std::memory_order_relaxed);
        round.store(r, std::memory_order_release);
        writerFlag.store(r, std::memory_order_relaxed);
        asymmetric_fence::heavy();
        writerSaw.store(readerFlag.load(std::memory_order_relaxed), std::memory_order_relaxed);
        while (arrived.load(std::memory_order_acquire) != 1) {
        }
        if (readerSaw.load(std::memory_order_relaxed) != r && writerSaw.load(std::memory_order_relaxed) != r) {
            ++bothMissed;
        }
    }
    reader.join();
    EXPECT_EQ(0, bothMissed);
}

}  // namespace
}  // namespace agent
}  // namespace vln
