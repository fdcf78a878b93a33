/*
 * Checks how BitLease hands small numbers to threads, under policies that set how many numbers
 * exist, whether a call late in a thread's end still gets one, and what is returned when none can
 * be had. Threads held alive together show that numbers are distinct and run out; threads run one
 * after another show that they are reused. A last pair of callbacks asks during a thread's life
 * and again at its end.
 */
#include "agent/concurrency/BitLease.h"

#include <cstddef>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/AtThreadEnd.h"
#include "tests/support/ThreadsAliveTogether.h"

namespace vln {
namespace agent {
namespace {

// Larger than every lease count used here (70 and 4), so this result cannot be mistaken for a
// leased number.
constexpr std::size_t kBeyond = 1000;

template <std::size_t kCount, bool kKept, bool kAvailable, std::size_t kBeyondNumber>
struct TestLeases {
    static constexpr std::size_t kLeases = kCount;
    static constexpr bool kKeptAfterEnd = kKept;
    static bool available() noexcept { return kAvailable; }
    static std::size_t beyond() noexcept { return kBeyondNumber; }
};

// Numbers over more than one word, the last one used only in part.
using WideLeases = TestLeases<70, true, true, kBeyond>;
using DroppedAtEnd = TestLeases<4, false, true, 4>;
using KeptAtEnd = TestLeases<4, true, true, kBeyond>;
using Unavailable = TestLeases<4, true, false, kBeyond>;

// The numbers of that many threads alive together, each asking twice.
template <typename Policy>
std::vector<std::size_t> numbersOfLiveThreads(std::size_t threads) {
    return test::askedByThreadsAliveTogether(threads, [](std::size_t) {
        const std::size_t number = BitLease<Policy>::ofThisThread();
        EXPECT_EQ(number, BitLease<Policy>::ofThisThread()) << "a thread keeps its number";
        return number;
    });
}

TEST(BitLeaseTest, LiveThreadsHoldTheSmallestDistinctNumbersUntilTheyRunOut) {
    // 73 threads compete for 70 numbers, so exactly three must be told kBeyond.
    constexpr std::size_t kThreads = WideLeases::kLeases + 3;
    const std::vector<std::size_t> numbers = numbersOfLiveThreads<WideLeases>(kThreads);
    std::set<std::size_t> held;
    std::size_t beyond = 0;
    for (std::size_t number : numbers) {
        if (number == kBeyond) {
            ++beyond;
        } else {
            EXPECT_TRUE(held.insert(number).second) << "number " << number << " leased twice";
        }
    }
    EXPECT_EQ(kThreads - WideLeases::kLeases, beyond);
    // Seventy distinct numbers whose smallest is 0 and largest is 69 can only be 0 to 69 without a
    // gap. Stopping here on a mismatch also keeps the dereferences below off an empty set.
    ASSERT_EQ(WideLeases::kLeases, held.size());
    EXPECT_EQ(0u, *held.begin());
    EXPECT_EQ(WideLeases::kLeases - 1, *held.rbegin()) << "every number of the last word's used bits, none past them";
}

TEST(BitLeaseTest, WhereLeasesAreUnavailableEveryThreadGetsTheNumberBeyond) {
    for (std::size_t number : numbersOfLiveThreads<Unavailable>(2)) {
        EXPECT_EQ(kBeyond, number);
    }
}

TEST(BitLeaseTest, TheNumberOfAnEndedThreadGoesToTheNextOne) {
    std::size_t first = kBeyond;
    // Joining before the next thread starts leaves the number free for it, and makes the plain
    // variable readable here without a race.
    std::thread([&] { first = BitLease<KeptAtEnd>::ofThisThread(); }).join();
    EXPECT_LT(first, KeptAtEnd::kLeases);
    // Twelve threads in turn for four numbers: one that failed to come back would soon show.
    for (int t = 0; t < 3 * static_cast<int>(KeptAtEnd::kLeases); ++t) {
        std::size_t number = kBeyond;
        std::thread([&] { number = BitLease<KeptAtEnd>::ofThisThread(); }).join();
        EXPECT_EQ(first, number) << "thread " << t;
    }
}

// What a call at the thread's end after the number went back gets: the number again, or none, as
// the policy says.
template <typename Policy>
std::size_t numberAfterTheEnd(std::size_t& during) {
    // Starts at 1001, neither a lease nor a policy's number beyond, so a late callback that never
    // ran cannot pass for an answer.
    std::size_t after = kBeyond + 1;
    test::runLateAtThreadEnd([&] { during = BitLease<Policy>::ofThisThread(); },
                             [&] { after = BitLease<Policy>::ofThisThread(); });
    return after;
}

TEST(BitLeaseTest, ACallAfterTheNumberWentBackGetsWhatThePolicySays) {
    std::size_t during = kBeyond;
    // This policy's number beyond is 4, the same as its lease count, so equality here means that
    // no lease was given.
    EXPECT_EQ(DroppedAtEnd::kLeases, numberAfterTheEnd<DroppedAtEnd>(during));
    EXPECT_LT(during, DroppedAtEnd::kLeases);
    // Overwrites during, so the check of the first policy's value has to come before this call.
    const std::size_t after = numberAfterTheEnd<KeptAtEnd>(during);
    EXPECT_LT(during, KeptAtEnd::kLeases);
    EXPECT_EQ(during, after);
}

}  // namespace
}  // namespace agent
}  // namespace vln
