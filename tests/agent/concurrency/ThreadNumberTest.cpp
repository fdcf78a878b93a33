#include <condition_variable>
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

// Striped structures pick a stripe by the number: threads alive together hold distinct numbers,
// and threads asking for the first time take the smallest free ones, so the first threads never
// share a stripe.
TEST(ThreadNumberTest, ThreadsAliveTogetherGetDistinctConsecutiveNumbers) {
    constexpr int kThreads = 16;
    std::mutex mutex;
    std::condition_variable allAsked;
    std::set<std::size_t> numbers;
    int asked = 0;
    test::runConcurrently(kThreads, [&](int) {
        const std::size_t number = threadNumber();
        std::unique_lock<std::mutex> lock(mutex);
        numbers.insert(number);
        ++asked;
        allAsked.notify_all();
        // A thread that ended would give its number to the next one to ask.
        allAsked.wait(lock, [&] { return asked == kThreads; });
    });
    ASSERT_EQ(static_cast<std::size_t>(kThreads), numbers.size());
    EXPECT_EQ(*numbers.rbegin() - *numbers.begin(), static_cast<std::size_t>(kThreads - 1));
}

// A process whose threads come and go (a pool that replaces its workers, a host that starts a
// thread per task) keeps its live threads on distinct stripes: an ended thread's number goes to
// the next thread, instead of numbers growing until two live threads meet on one stripe.
TEST(ThreadNumberTest, TheNumberOfAnEndedThreadGoesToTheNextOne) {
    std::size_t first = 0;
    std::thread([&] { first = threadNumber(); }).join();
    for (int t = 0; t < 100; ++t) {
        std::size_t number = 0;
        std::thread([&] { number = threadNumber(); }).join();
        EXPECT_EQ(first, number) << "thread " << t;
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
