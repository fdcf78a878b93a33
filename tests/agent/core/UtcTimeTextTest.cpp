#include <ctime>

#include <gtest/gtest.h>

#include "agent/core/UtcTimeText.h"

namespace vln {
namespace agent {
namespace {

// The calendar's edges: the epoch, a leap day of a year divisible by 400, a year's last second,
// the first second past 32-bit time, and a day after February of 2100, which has no leap day.
TEST(UtcTimeText, IsTheGeneralizedTimeOfTheUtcCalendar) {
    const struct {
        std::time_t seconds;
        const char* text;
    } cases[] = {
        {0, "19700101000000Z"},          {951782400, "20000229000000Z"},  {1735689599, "20241231235959Z"},
        {2147483648, "20380119031408Z"}, {4107587696, "21000301123456Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utcGeneralizedTime(c.seconds), c.text) << c.seconds;
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
