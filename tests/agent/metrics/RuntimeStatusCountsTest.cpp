// The counts of slow, very slow and stalled requests that a run of reports adds at once.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "agent/metrics/SlowMetrics.h"

namespace vln {
namespace agent {
namespace metrics {
namespace {

// Each status counts in its own count only; NORMAL and values outside the four, which a count
// indexed by status must not reach past its end for, count in none.
TEST(RuntimeStatusCountsTest, EachStatusCountsInItsOwnCountAndNormalOrUnknownInNone) {
    struct Case {
        BusinessTransactionRuntime status;
        std::int64_t slow;
        std::int64_t verySlow;
        std::int64_t stalls;
    };
    const Case cases[] = {
        {BusinessTransactionRuntime::NORMAL, 0, 0, 0},
        {BusinessTransactionRuntime::SLOW, 2, 0, 0},
        {BusinessTransactionRuntime::VERY_SLOW, 0, 2, 0},
        {BusinessTransactionRuntime::STALL, 0, 0, 2},
        {static_cast<BusinessTransactionRuntime>(4), 0, 0, 0},
        {static_cast<BusinessTransactionRuntime>(-1), 0, 0, 0},
        {static_cast<BusinessTransactionRuntime>(std::numeric_limits<std::int32_t>::max()), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<std::int32_t>(c.status));
        RuntimeStatusCounts counts;
        counts.add(c.status);
        counts.add(c.status);
        EXPECT_EQ(c.slow, counts.slow());
        EXPECT_EQ(c.verySlow, counts.verySlow());
        EXPECT_EQ(c.stalls, counts.stalls());
    }
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace vln
