// Reports that threads leave with a container without its mutex, taken over by their own thread
// or by a reader.

#include "agent/metrics/PendingRequests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace vln {
namespace agent {
namespace metrics {
namespace {

// The reports taken from every stripe, or from the thread's own with last after them.
std::vector<std::int64_t> timesTaken(PendingRequests& pending, const RequestReport* last = nullptr) {
    std::vector<std::int64_t> times;
    const auto record = [&times](const RequestReport* reports, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            times.push_back(reports[i].timeMillis);
        }
    };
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
        ASSERT_TRUE(pending.add(RequestReport{time}));
    }
    std::thread([&] {
        for (std::int64_t time = 1; time <= 3; ++time) {
            ASSERT_TRUE(pending.add(RequestReport{time}));
        }
    }).join();
    const RequestReport last{13};
    EXPECT_EQ((std::vector<std::int64_t>{11, 12, 13}), timesTaken(pending, &last));
    EXPECT_EQ((std::vector<std::int64_t>{1, 2, 3}), timesTaken(pending));
    EXPECT_TRUE(timesTaken(pending).empty());
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace vln
