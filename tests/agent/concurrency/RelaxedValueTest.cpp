#include "agent/concurrency/RelaxedValue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vln {
namespace agent {
namespace {

TEST(RelaxedValueTest, CompareExchangeStoresOnlyOverTheExpectedValue) {
    struct Case {
        std::uint64_t stored;
        std::uint64_t expected;
        bool swapped;
        std::uint64_t after;
    };
    constexpr std::uint64_t kDesired = 9;
    const Case cases[] = {
        {5, 5, true, kDesired}, {5, 4, false, 5}, {0, 0, true, kDesired}, {kDesired, 5, false, kDesired}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        SCOPED_TRACE(c.expected);
        RelaxedValue<std::uint64_t> value{c.stored};
        std::uint64_t expected = c.expected;
        EXPECT_EQ(c.swapped, value.compareExchange(expected, kDesired));
        EXPECT_EQ(c.after, value.load());
        // A failed swap tells the caller what it found instead.
        EXPECT_EQ(c.stored, expected);
    }
}

// A flag claimed by exchange, a minute's turn claimed by compare-and-swap: among threads that
// race for it, exactly one wins, relaxed as the operations are. Every thread tries every value
// in turn, so the threads meet on many values at once.
TEST(RelaxedValueTest, ExactlyOneOfRacingThreadsWins) {
    constexpr int kThreads = 8;
    constexpr std::size_t kValues = 2000;
    using Claim = std::function<bool(RelaxedValue<std::uint64_t>&)>;
    const std::vector<std::pair<const char*, Claim>> claims = {
        {"exchange", [](RelaxedValue<std::uint64_t>& value) { return value.exchange(1) == 0; }},
        {"compareExchange",
         [](RelaxedValue<std::uint64_t>& value) {
             std::uint64_t expected = 0;
             return value.compareExchange(expected, 1);
         }},
    };
    for (const auto& entry : claims) {
        SCOPED_TRACE(entry.first);
        const Claim& claim = entry.second;
        std::vector<RelaxedValue<std::uint64_t>> values(kValues);
        std::vector<std::atomic<int>> winners(kValues);
        std::vector<std::thread> threads;
        for (int thread = 0; thread < kThreads; ++thread) {
            threads.emplace_back([&] {
                for (std::size_t i = 0; i < kValues; ++i) {
                    if (claim(values[i])) {
                        winners[i].fetch_add(1);
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (std::size_t i = 0; i < kValues; ++i) {
            ASSERT_EQ(1, winners[i].load()) << i;
            ASSERT_EQ(1U, values[i].load()) << i;
        }
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
