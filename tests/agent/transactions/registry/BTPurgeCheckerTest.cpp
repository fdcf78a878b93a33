/*
 * Drives BTPurgeChecker with a hand-moved clock and a capturing logger, to pin down when an
 * abandoned request is purged and what is logged about it. A request enters the queue through
 * scheduleBTContext, grows old as the test advances the clock, and is met by the pass that
 * timerFired runs on the calling thread. A purged request reaches the drop callback, which records
 * its number in dropped_ and then runs what the test put into onDrop_. Requests that end leave
 * through their hook, and the count of live reference blocks shows whether the queue still holds
 * on to them.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/RepeatedLineLimit.h"
#include "agent/transactions/registry/BTPurgeChecker.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RunConcurrently.h"

namespace vln {
namespace agent {
namespace {

using std::chrono::milliseconds;

const char* const kReleased = "Memory for BT context is already released, cannot purge it.";

// The destructor's body runs before the members go, so onDestroy sees a request whose last
// reference is gone and whose hook is still queued: the moment at which a concurrent pass could
// meet it.
struct QueuedRequest {
    explicit QueuedRequest(int number) : number(number) {}
    ~QueuedRequest() {
        if (onDestroy) {
            onDestroy();
        }
    }
    BTPurgeChecker<QueuedRequest>::Hook& purgeHook() { return hook; }

    const int number;
    // Runs as the request is destroyed, before its hook leaves the queue.
    std::function<void()> onDestroy;
    // Declared last, so it is the first member destroyed: number and onDestroy still exist while
    // the hook takes the request out of the queue.
    BTPurgeChecker<QueuedRequest>::Hook hook;
};

// Allocates the requests' reference-count blocks and counts those alive.
template <typename T>
struct CountingAllocator {
    using value_type = T;
    explicit CountingAllocator(std::atomic<int>& counter) : live(&counter) {}
    // shared_ptr converts the allocator to its internal block type through this constructor, so
    // the copy must carry the same counter; otherwise blocks would be counted up in one place and
    // down in another.
    template <typename U>
    CountingAllocator(const CountingAllocator<U>& other) : live(other.live) {}
    T* allocate(std::size_t n) {
        ++*live;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* block, std::size_t n) {
        --*live;
        std::allocator<T>().deallocate(block, n);
    }
    template <typename U>
    bool operator==(const CountingAllocator<U>& other) const {
        return live == other.live;
    }
    template <typename U>
    bool operator!=(const CountingAllocator<U>& other) const {
        return live != other.live;
    }

    std::atomic<int>* live;
};

// The requests are the tests' locals: they end before the checker, which they must not outlive.
class BTPurgeCheckerTest : public ::testing::Test {
protected:
    std::shared_ptr<QueuedRequest> start(int number) {
        // The request and its count block are allocated apart, and the allocator sees only the
        // block. A block outlives its request while a weak reference exists, so liveCountBlocks_
        // falling at once shows that the queue keeps none.
        std::shared_ptr<QueuedRequest> request(new QueuedRequest(number), std::default_delete<QueuedRequest>(),
                                               CountingAllocator<QueuedRequest>(liveCountBlocks_));
        checker_.scheduleBTContext(request);
        return request;
    }

    static std::string purgeLine(const std::shared_ptr<QueuedRequest>& request) {
        std::ostringstream line;
        line << "Purge BT context " << static_cast<const void*>(request.get());
        return line.str();
    }

    std::atomic<int> liveCountBlocks_{0};
    test::CapturingLogger log_;
    test::ManualClock clock_;
    std::vector<int> dropped_;
    // Starts as a function that does nothing because the checker's callback calls it
    // unconditionally, and an empty std::function would throw.
    std::function<void(QueuedRequest&)> onDrop_ = [](QueuedRequest&) {};
    BTPurgeChecker<QueuedRequest> checker_{log_, clock_, [this](QueuedRequest& request) {
                                               dropped_.push_back(request.number);
                                               onDrop_(request);
                                           }};
};

TEST_F(BTPurgeCheckerTest, ARequestIsDroppedOnceItIsOlderThanFiveMinutes) {
    const auto request = start(1);
    // At exactly 300000 ms the request stays; at 300001 it goes. The comparison is strict.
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
    // At the first pass the first request is 300001 ms old and the second 200001, so one goes.
    // Another 100000 ms bring the second to 300001 as well.
    clock_.advance(milliseconds(100000));
    const auto second = start(2);
    clock_.advance(milliseconds(200001));
    checker_.timerFired();
    EXPECT_EQ(std::vector<int>{1}, dropped_);

    clock_.advance(milliseconds(100000));
    checker_.timerFired();
    EXPECT_EQ((std::vector<int>{1, 2}), dropped_);
}

TEST_F(BTPurgeCheckerTest, APassDropsABoundedNumberAndSaysWhenItLeftOldRequests) {
    constexpr int kBound = static_cast<int>(BTPurgeChecker<QueuedRequest>::kPassBound);
    std::vector<std::shared_ptr<QueuedRequest>> abandoned;
    // Two full passes and one request over: the first two drop kBound each and report old requests
    // left, the third finds a single one. The young request, queued at 100000 ms, is 200001 ms old
    // by then and must be neither dropped nor reported as left.
    for (int i = 0; i < 2 * kBound + 1; ++i) {
        abandoned.push_back(start(i));
    }
    clock_.advance(milliseconds(100000));
    const auto young = start(-1);
    clock_.advance(milliseconds(200001));

    EXPECT_TRUE(checker_.timerFired());
    EXPECT_EQ(static_cast<std::size_t>(kBound), dropped_.size());
    EXPECT_TRUE(checker_.timerFired());
    EXPECT_EQ(static_cast<std::size_t>(2 * kBound), dropped_.size());
    EXPECT_FALSE(checker_.timerFired()) << "the last old request fits the bound, and the young one stops the pass";
    ASSERT_EQ(static_cast<std::size_t>(2 * kBound + 1), dropped_.size());
    std::vector<int> expected(2 * kBound + 1);
    for (int i = 0; i < 2 * kBound + 1; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(expected, dropped_) << "oldest first, each once";

    EXPECT_FALSE(checker_.timerFired());
    EXPECT_EQ(static_cast<std::size_t>(2 * kBound + 1), dropped_.size());
}

// A host that abandons every request has each purged: the purge's line comes a few times a
// minute, and the first of a later minute counts those held back.
TEST_F(BTPurgeCheckerTest, PurgesAreLoggedAFewTimesAMinuteWithOneCountOfTheHeldBack) {
    constexpr int kAbandoned = 2 * static_cast<int>(BTPurgeChecker<QueuedRequest>::kPassBound) + 1;
    std::vector<std::shared_ptr<QueuedRequest>> abandoned;
    for (int i = 0; i < kAbandoned; ++i) {
        abandoned.push_back(start(i));
    }
    clock_.advance(milliseconds(300001));
    while (checker_.timerFired()) {
    }
    ASSERT_EQ(static_cast<std::size_t>(kAbandoned), dropped_.size());
    const std::size_t written = RepeatedLineLimit::kDefaultLinesPerMinute;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < written; ++i) {
        expected.push_back(purgeLine(abandoned[i]));
    }
    EXPECT_EQ(expected, log_.messages());

    const auto later = start(kAbandoned);
    // This request's purge is the first line after the earlier minute, so the count of what that
    // minute held back is written just before it.
    clock_.advance(milliseconds(300001));
    checker_.timerFired();
    expected.push_back("Held back " + std::to_string(kAbandoned - written) +
                       " lines like \"Purge BT context %1%\" since the last one");
    expected.push_back(purgeLine(later));
    EXPECT_EQ(expected, log_.messages());
}

// A purge of many abandoned requests, and none after: the count of the lines held back comes
// with the first pass after their minute, or at term from the lines the checker adds to its
// owner's, not with a purge that may never come.
TEST_F(BTPurgeCheckerTest, TheLastPurgesCountIsWrittenOnceItsMinuteEndsOrAtTerm) {
    constexpr int kAbandoned = 20;
    const std::size_t written = RepeatedLineLimit::kDefaultLinesPerMinute;
    const std::string heldBack =
        "Held back " + std::to_string(kAbandoned - written) + " lines like \"Purge BT context %1%\" since the last one";
    // Each round takes one way out. With atTerm false the pass after the minute writes the count,
    // and writeHeldBack must then add nothing; with atTerm true no such pass runs and
    // writeHeldBack writes it. Both rounds end with written + 1 lines.
    for (const bool atTerm : {false, true}) {
        test::CapturingLogger log;
        RepeatedLines lines;
        {
            BTPurgeChecker<QueuedRequest> checker(log, clock_, [](QueuedRequest&) {});
            checker.addLinesTo(lines);
            std::vector<std::shared_ptr<QueuedRequest>> abandoned;
            for (int i = 0; i < kAbandoned; ++i) {
                abandoned.push_back(std::make_shared<QueuedRequest>(i));
                checker.scheduleBTContext(abandoned.back());
            }
            clock_.advance(milliseconds(300001));
            checker.timerFired();
            ASSERT_EQ(written, log.messages().size());
            clock_.advance(milliseconds(1));
            checker.timerFired();
            ASSERT_EQ(written, log.messages().size()) << "not before the minute ends";
            if (!atTerm) {
                clock_.advance(milliseconds(60000));
                checker.timerFired();
                checker.timerFired();
                ASSERT_EQ(written + 1, log.messages().size()) << "by the first pass after the minute, once";
                EXPECT_EQ(heldBack, log.messages().back());
            }
            abandoned.clear();
            lines.writeHeldBack();
        }
        ASSERT_EQ(written + 1, log.messages().size()) << atTerm;
        EXPECT_EQ(heldBack, log.messages().back()) << atTerm;
    }
}

TEST_F(BTPurgeCheckerTest, AgeIsMeasuredOnTheMonotonicClock) {
    const auto request = start(1);
    // An hour forward and later two hours back leave the wall clock an hour behind. What makes the
    // request old is the 300001 ms passed through advance().
    clock_.setWallMillis(clock_.wallMillis() + 3600000);
    checker_.timerFired();
    EXPECT_TRUE(dropped_.empty()) << "a wall clock moved forward makes nobody older";

    clock_.setWallMillis(clock_.wallMillis() - 7200000);
    clock_.advance(milliseconds(300001));
    checker_.timerFired();
    EXPECT_EQ(std::vector<int>{1}, dropped_) << "nor one moved back younger";
}

// An ended request leaves the queue as it ends, wherever it stands, and nothing of it stays:
// its reference counts go with it, on the thread that ends it.
TEST_F(BTPurgeCheckerTest, EndedRequestsLeaveTheQueueAtOnce) {
    auto first = start(1);
    auto second = start(2);
    const auto third = start(3);
    // The middle of the queue goes first, then its head. The one block still counted is the third
    // request's.
    second.reset();
    first.reset();
    EXPECT_EQ(1, liveCountBlocks_.load());

    clock_.advance(milliseconds(300001));
    checker_.timerFired();
    EXPECT_EQ(std::vector<int>{3}, dropped_);
    EXPECT_EQ(std::vector<std::string>{purgeLine(third)}, log_.messages()) << "no line for the ended ones";
}

// The pass meets a request whose last reference is gone while its destruction has not yet
// taken it out of the queue: it takes it out itself, and the destruction finds it gone.
TEST_F(BTPurgeCheckerTest, ARequestBeingDestroyedWhenThePassReachesItIsNotDropped) {
    auto ending = start(1);
    const auto running = start(2);
    clock_.advance(milliseconds(300001));
    // A pass from inside the destructor replays on one thread what would otherwise need a race:
    // the pass can take no reference, yet the hook is still queued. It removes the entry and goes
    // on to request 2, and the hook's own destruction must then cope with having left already.
    ending->onDestroy = [this] { checker_.timerFired(); };
    ending.reset();
    EXPECT_EQ(std::vector<int>{2}, dropped_) << "the pass went on behind it";
    EXPECT_EQ((std::vector<std::string>{kReleased, purgeLine(running)}), log_.messages());
    EXPECT_EQ(LogLevel::DEBUG, log_.lines()[0].level);

    checker_.timerFired();
    EXPECT_EQ(2u, log_.messages().size()) << "neither is in the queue any more";
}

TEST_F(BTPurgeCheckerTest, TheHostDropsWithoutTheCheckersLock) {
    auto old = start(1);
    clock_.advance(milliseconds(300001));
    std::shared_ptr<QueuedRequest> startedWhileDropping;
    // The callback queues a new request from within a pass; a plain lock held by the pass here
    // would block on itself. It also gives up the test's reference, so the request is destroyed
    // when the pass lets go of its own.
    onDrop_ = [&](QueuedRequest&) {
        startedWhileDropping = start(2);
        old.reset();
    };
    checker_.timerFired();
    EXPECT_EQ(std::vector<int>{1}, dropped_) << "the request started meanwhile is young";
    EXPECT_EQ(1, liveCountBlocks_.load()) << "the dropped request ended with the pass's reference";

    onDrop_ = [](QueuedRequest&) {};
    clock_.advance(milliseconds(300001));
    checker_.timerFired();
    EXPECT_EQ((std::vector<int>{1, 2}), dropped_);
}

// Requests start on many application threads at once: each one handed over is dropped once,
// whichever thread handed it over, and only once it is old.
TEST_F(BTPurgeCheckerTest, RequestsOfManyThreadsAreEachDroppedOnce) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 50;
    // Sized up front, so each thread writes its own range of slots and the vector never moves; no
    // lock is needed.
    std::vector<std::shared_ptr<QueuedRequest>> requests(kThreads * kPerThread);
    test::runConcurrently(kThreads, [&](int t) {
        for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
            requests[i] = start(i);
        }
    });
    checker_.timerFired();
    EXPECT_TRUE(dropped_.empty());

    clock_.advance(milliseconds(300001));
    // One pass has to take all 300, so kPassBound must be no smaller. The threads queue in no
    // fixed order, hence the sort before comparing.
    checker_.timerFired();
    std::sort(dropped_.begin(), dropped_.end());
    std::vector<int> all(requests.size());
    for (int i = 0; i < static_cast<int>(all.size()); ++i) {
        all[i] = i;
    }
    EXPECT_EQ(all, dropped_);
}

// Requests end on their threads while passes run: whatever ended is never dropped, whatever
// still runs is dropped once it is old.
TEST_F(BTPurgeCheckerTest, RequestsEndingWhilePassesRunLeaveTheRunningOnesInPlace) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    std::vector<std::vector<std::shared_ptr<QueuedRequest>>> running(kThreads);
    std::atomic<int> busy{kThreads};
    test::runConcurrently(kThreads + 1, [&](int t) {
        if (t == kThreads) {
            // The extra thread runs passes back to back until the four others have counted
            // themselves out of busy. The clock stands still, so nothing is old: the passes are
            // there to walk the queue while requests leave it.
            while (busy.load() != 0) {
                checker_.timerFired();
            }
            return;
        }
        for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
            auto request = start(i);
            // Nine requests of ten end here as they go out of scope; numbers 0, 10, ... 1190 are
            // kept, each thread filling its own inner vector.
            if (i % 10 == 0) {
                running[t].push_back(std::move(request));
            }
        }
        --busy;
    });
    EXPECT_TRUE(dropped_.empty());

    clock_.advance(milliseconds(300001));
    checker_.timerFired();
    std::sort(dropped_.begin(), dropped_.end());
    std::vector<int> stillRunning;
    for (int i = 0; i < kThreads * kPerThread; i += 10) {
        stillRunning.push_back(i);
    }
    EXPECT_EQ(stillRunning, dropped_);
}

TEST_F(BTPurgeCheckerTest, AnEmptyQueueDoesNothing) {
    checker_.timerFired();
    EXPECT_TRUE(dropped_.empty());
    EXPECT_TRUE(log_.messages().empty());
}

}  // namespace
}  // namespace agent
}  // namespace vln
