/*
 * Tests the queue with which BTPurgeChecker drops requests that run for too long. start() hands a
 * request to the checker and returns the only shared pointer the tests keep; timerFired() then
 * works from the front of the queue, passing requests older than five minutes to the drop callback
 * and discarding those that have already ended. Time comes from a manual clock, so nothing is
 * dropped until a test advances it and fires the timer itself.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/transactions/BTPurgeChecker.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualClock.h"

namespace vln {
namespace agent {
namespace {

using std::chrono::milliseconds;

struct Request {
    int number;
};

class BTPurgeCheckerTest : public ::testing::Test {
protected:
    // The caller has to keep the returned pointer. The checker does not keep a request alive, so a
    // discarded result would count as an ended request and never reach dropped_.
    std::shared_ptr<Request> start(int number) {
        auto request = std::make_shared<Request>(Request{number});
        checker_.scheduleBTContext(request);
        return request;
    }

    static std::string purgeLine(const std::shared_ptr<Request>& request) {
        std::ostringstream line;
        line << "Purge BT context " << static_cast<const void*>(request.get());
        return line.str();
    }

    // checker_ comes last because it is built from the log and the clock, and its callback uses
    // dropped_ and onDrop_. The callback looks up onDrop_ at each drop, so a test can replace it
    // after construction; the default does nothing, since calling an empty std::function would
    // throw.
    test::CapturingLogger log_;
    test::ManualClock clock_;
    std::vector<int> dropped_;
    std::function<void(Request&)> onDrop_ = [](Request&) {};
    BTPurgeChecker<Request> checker_{log_, clock_, [this](Request& request) {
                                         dropped_.push_back(request.number);
                                         onDrop_(request);
                                     }};
};

TEST_F(BTPurgeCheckerTest, ARequestIsDroppedOnceItIsOlderThanFiveMinutes) {
    const auto request = start(1);
    // Exactly 300000 ms is not yet too old; the limit is passed only with the next millisecond.
    clock_.advance(milliseconds(300000));
    checker_.timerFired();
    EXPECT_TRUE(dropped_.empty());

    clock_.advance(milliseconds(1));
    checker_.timerFired();
    EXPECT_EQ(std::vector<int>{1}, dropped_);
    EXPECT_EQ(std::vector<std::string>{purgeLine(request)}, log_.messages());
    EXPECT_EQ(LogLevel::INFO, log_.lines()[0].level);

    checker_.timerFired();
    EXPECT_EQ(std::vector<int>{1}, dropped_) << "a dropped request leaves the queue";
}

TEST_F(BTPurgeCheckerTest, OlderRequestsGoFirstAndYoungerOnesWait) {
    const auto first = start(1);
    clock_.advance(milliseconds(100000));
    const auto second = start(2);
    // The first request is now 300001 ms old and the second 200001, so the pass must stop after
    // one drop.
    clock_.advance(milliseconds(200001));
    checker_.timerFired();
    EXPECT_EQ(std::vector<int>{1}, dropped_);

    clock_.advance(milliseconds(100000));
    checker_.timerFired();
    EXPECT_EQ((std::vector<int>{1, 2}), dropped_);
}

TEST_F(BTPurgeCheckerTest, AgeIsMeasuredOnTheMonotonicClock) {
    const auto request = start(1);
    clock_.setWallMillis(clock_.wallMillis() + 3600000);
    checker_.timerFired();
    EXPECT_TRUE(dropped_.empty()) << "a wall clock moved forward makes nobody older";

    // The wall clock ends an hour behind its start, while the monotonic age reaches 300001 ms.
    clock_.setWallMillis(clock_.wallMillis() - 7200000);
    clock_.advance(milliseconds(300001));
    checker_.timerFired();
    EXPECT_EQ(std::vector<int>{1}, dropped_) << "nor one moved back younger";
}

TEST_F(BTPurgeCheckerTest, EndedRequestsLeaveQuietlyWhenTheyReachTheFront) {
    auto first = start(1);
    auto second = start(2);
    const auto third = start(3);
    // The second request ends while the first still runs. The pass stops at the first live, young
    // request and so does not notice it yet.
    second.reset();
    checker_.timerFired();
    EXPECT_TRUE(log_.messages().empty()) << "the ended request waits behind a running one";

    // With the front gone, one pass removes both ended requests, one message each, and stops at
    // the third.
    first.reset();
    checker_.timerFired();
    EXPECT_EQ((std::vector<std::string>{"Memory for BT context is already released, cannot purge it.",
                                        "Memory for BT context is already released, cannot purge it."}),
              log_.messages());
    EXPECT_EQ(LogLevel::DEBUG, log_.lines()[0].level);
    EXPECT_TRUE(dropped_.empty());

    clock_.advance(milliseconds(300001));
    checker_.timerFired();
    EXPECT_EQ(std::vector<int>{3}, dropped_);
}

TEST_F(BTPurgeCheckerTest, TheHostDropsWithoutTheCheckersLock) {
    const auto old = start(1);
    clock_.advance(milliseconds(300001));
    std::shared_ptr<Request> startedWhileDropping;
    // Schedules a request from inside the callback, which would hang if timerFired() still held a
    // non-recursive lock there. The pointer lives outside the lambda to keep the new request
    // alive. The hook also runs at the second drop and starts one more, which stays queued as too
    // young.
    onDrop_ = [&](Request&) { startedWhileDropping = start(2); };
    checker_.timerFired();
    EXPECT_EQ(std::vector<int>{1}, dropped_) << "the request started meanwhile is young";

    clock_.advance(milliseconds(300001));
    checker_.timerFired();
    EXPECT_EQ((std::vector<int>{1, 2}), dropped_);
}

// Requests start on many application threads at once: each one handed over is dropped once,
// whichever thread handed it over, and only once it is old.
TEST_F(BTPurgeCheckerTest, RequestsOfManyThreadsAreEachDroppedOnce) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 50;
    // Sized in advance so that the threads write to separate elements without a lock: thread 2,
    // for example, fills 100 to 149. Only the checker is shared between them.
    std::vector<std::shared_ptr<Request>> requests(kThreads * kPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
                requests[i] = start(i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    checker_.timerFired();
    EXPECT_TRUE(dropped_.empty());

    clock_.advance(milliseconds(300001));
    checker_.timerFired();
    // The threads may queue their requests in any order. Once sorted, a lost or repeated drop
    // shows up as a difference from 0 to 299.
    std::sort(dropped_.begin(), dropped_.end());
    std::vector<int> all(requests.size());
    for (int i = 0; i < static_cast<int>(all.size()); ++i) {
        all[i] = i;
    }
    EXPECT_EQ(all, dropped_);
}

TEST_F(BTPurgeCheckerTest, AnEmptyQueueDoesNothing) {
    checker_.timerFired();
    EXPECT_TRUE(dropped_.empty());
    EXPECT_TRUE(log_.messages().empty());
}

}  // namespace
}  // namespace agent
}  // namespace vln
