#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/concurrency/ThreadNumber.h"
#include "tests/support/RunConcurrently.h"

namespace vln {
namespace agent {
namespace {

TEST(ThreadNumberTest, FixedForTheLifeOfAThread) {
    const std::size_t first = threadNumber();
    EXPECT_EQ(first, threadNumber());
    std::size_t other = first;
    std::thread([&] { other = threadNumber(); }).join();
    EXPECT_NE(first, other);
    EXPECT_EQ(first, threadNumber());
}

// Striped structures pick a stripe by the number: threads asking for the first time get the
// next numbers in turn, so the first threads never share a stripe.
TEST(ThreadNumberTest, ThreadsAskingTogetherGetDistinctConsecutiveNumbers) {
    constexpr int kThreads = 16;
    std::mutex mutex;
    std::set<std::size_t> numbers;
    test::runConcurrently(kThreads, [&](int) {
        const std::size_t number = threadNumber();
        const std::lock_guard<std::mutex> lock(mutex);
        numbers.insert(number);
    });
    ASSERT_EQ(static_cast<std::size_t>(kThreads), numbers.size());
    EXPECT_EQ(*numbers.rbegin() - *numbers.begin(), static_cast<std::size_t>(kThreads - 1));
}

}  // namespace
}  // namespace agent
}  // namespace vln
