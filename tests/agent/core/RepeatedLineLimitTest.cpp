#include "agent/core/RepeatedLineLimit.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualClock.h"

namespace vln {
namespace agent {
namespace {

using test::CapturingLogger;
using test::ManualClock;

constexpr char kPattern[] = "Found new BT %1%";

// A line every request writes: 10,000 of it a second for two minutes give five lines a
// minute and one count of the rest.
TEST(RepeatedLineLimit, AFewLinesAMinuteAndOneCountOfTheHeldBack) {
    ManualClock clock;
    CapturingLogger logger;
    RepeatedLineLimit limit(clock);
    std::size_t written = 0;
    for (int second = 0; second < 120; ++second) {
        for (int i = 0; i < 10000; ++i) {
            if (limit.admit(logger, AGENT_CHANNEL, LogLevel::INFO, kPattern)) {
                ++written;
            }
        }
        clock.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(written, 10u);
    ASSERT_EQ(logger.lines().size(), 1u);
    EXPECT_EQ(logger.lines()[0].level, LogLevel::INFO);
    EXPECT_EQ(logger.lines()[0].message, "Held back 599995 lines like \"Found new BT %1%\" since the last one");
}

TEST(RepeatedLineLimit, ALevelTheLoggerRefusesCostsNoShareOfTheMinute) {
    ManualClock clock;
    CapturingLogger logger(LogLevel::WARN);
    RepeatedLineLimit limit(clock);
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(limit.admit(logger, AGENT_CHANNEL, LogLevel::INFO, kPattern));
    }
    for (std::uint32_t i = 0; i < RepeatedLineLimit::kDefaultLinesPerMinute; ++i) {
        EXPECT_TRUE(limit.admit(logger, AGENT_CHANNEL, LogLevel::WARN, kPattern));
    }
    EXPECT_TRUE(logger.lines().empty());
}

}  // namespace
}  // namespace agent
}  // namespace vln
