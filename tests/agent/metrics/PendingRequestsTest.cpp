// Reports that threads leave with a container without its mutex, taken over by their own thread
// or by a reader.

#include "agent/metrics/PendingRequests.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/concurrency/ThreadStripe.h"
#include "tests/support/RunConcurrently.h"

namespace vln {
namespace agent {
namespace metrics {
namespace {

// Records each run's times after those in times.
auto timesInto(std::vector<std::int64_t>& times) {
    return [&times](const RequestReport* reports, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            times.push_back(reports[i].timeMillis);
        }
    };
}

// A request that took the time, as the order tests tell reports apart by their times alone.
RequestReport requestOf(std::int64_t timeMillis) {
    return {timeMillis, BusinessTransactionRuntime::NORMAL, false, false, RequestReport::Kind::REQUEST};
}

// The reports taken from every stripe, or from the thread's own with last after them.
std::vector<std::int64_t> timesTaken(PendingRequests& pending, const RequestReport* last = nullptr) {
    std::vector<std::int64_t> times;
    const auto record = timesInto(times);
    if (last != nullptr) {
        pending.takeOwnWith(*last, record);
    } else {
        pending.takeAll(record);
    }
    return times;
}

// A thread whose stripe is full takes its own reports over, with the report that found it full
// last, and leaves another thread's where they are, for the reader that takes every stripe:
// none is lost or taken twice.
TEST(PendingRequestsTest, AThreadTakesItsOwnStripeAndAReaderTakesTheRest) {
    PendingRequests pending;
    // This thread reports first: the other, alive meanwhile, then holds another number.
    for (std::int64_t time = 11; time <= 12; ++time) {
        ASSERT_TRUE(pending.add(requestOf(time)));
    }
    std::thread([&] {
        for (std::int64_t time = 1; time <= 3; ++time) {
            ASSERT_TRUE(pending.add(requestOf(time)));
        }
    }).join();
    const RequestReport last = requestOf(13);
    EXPECT_EQ((std::vector<std::int64_t>{11, 12, 13}), timesTaken(pending, &last));
    EXPECT_EQ((std::vector<std::int64_t>{1, 2, 3}), timesTaken(pending));
    EXPECT_TRUE(timesTaken(pending).empty());
}

// More threads than stripes report at once, the first thread taking every stripe over meanwhile
// as a reader does, each with the container's mutex: threads that share a stripe, or make it at
// the same moment, lose no report, and every thread's reports are taken in the order it made
// them, as the percentiles need.
TEST(PendingRequestsTest, ThreadsBeyondTheStripesLoseNoReportAndKeepTheirOrder) {
    constexpr int kThreads = static_cast<int>(kThreadStripes) + 4;
    constexpr std::int64_t kReports = 200;
    PendingRequests pending;
    std::mutex reportMutex;
    std::vector<std::int64_t> taken;
    const auto record = timesInto(taken);
    test::runConcurrently(kThreads, [&](int thread) {
        for (std::int64_t i = 0; i < kReports; ++i) {
            const RequestReport report = requestOf(thread * kReports + i);
            if (!pending.add(report)) {
                const std::lock_guard<std::mutex> lock(reportMutex);
                pending.takeOwnWith(report, record);
            }
            if (thread == 0) {
                const std::lock_guard<std::mutex> lock(reportMutex);
                pending.takeAll(record);
            }
        }
    });
    pending.takeAll(record);
    ASSERT_EQ(static_cast<std::size_t>(kThreads * kReports), taken.size());
    std::vector<std::int64_t> next(kThreads);
    for (const std::int64_t time : taken) {
        const auto thread = static_cast<std::size_t>(time / kReports);
        EXPECT_EQ(next[thread], time % kReports) << "thread " << thread;
        next[thread] = time % kReports + 1;
    }
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace vln
