/*
 * Checks how RepeatedLineLimit thins out a repeated log line, with a manual clock in place of real
 * time. admit() only tells the caller whether to write the line; what it writes itself is the
 * count of lines held back in an earlier minute. That count can also be fetched by writeEnded(),
 * once the minute is over, or by writeHeldBack() at any time, and whichever comes first uses it
 * up.
 */
#include "agent/core/RepeatedLineLimit.h"

#include <chrono>
#include <string>
#include <vector>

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
    // Each minute admits 5 of its 60 * 10,000 = 600,000 lines and holds back 599,995. The second
    // minute's first line brings out the first count; the second count still waits, as no third
    // minute begins.
    ASSERT_EQ(logger.lines().size(), 1u);
    EXPECT_EQ(logger.lines()[0].level, LogLevel::INFO);
    EXPECT_EQ(logger.lines()[0].message, "Held back 599995 lines like \"Found new BT %1%\" since the last one");
}

// A burst that ends has no later line to carry its count: a thread the agent runs writes it once
// the burst's minute has ended, or at term whatever the minute.
TEST(RepeatedLineLimit, TheLastMinutesCountIsWrittenOnceItEndsOrAtTerm) {
    // 100 lines less the 5 admitted.
    const std::string heldBack = "Held back 95 lines like \"Found new BT %1%\" since the last one";
    struct Case {
        const char* what;
        // The minute is over at exactly 60 seconds; at 59 it is not.
        std::chrono::seconds after;
        bool atTerm;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"within the minute, nothing yet", std::chrono::seconds(59), false, {}},
        {"once the minute ended", std::chrono::seconds(60), false, {heldBack}},
        {"at term, within the minute", std::chrono::seconds(0), true, {heldBack}},
        {"at term, after it", std::chrono::seconds(600), true, {heldBack}},
    };
    for (const Case& c : cases) {
        ManualClock clock;
        CapturingLogger logger;
        RepeatedLineLimit limit(clock);
        for (int i = 0; i < 100; ++i) {
            limit.admit(logger, AGENT_CHANNEL, LogLevel::INFO, kPattern);
        }
        clock.advance(c.after);
        // The second call must add nothing, since the first has taken the count.
        for (int twice = 0; twice < 2; ++twice) {
            if (c.atTerm) {
                limit.writeHeldBack(logger, AGENT_CHANNEL, LogLevel::INFO, kPattern);
            } else {
                limit.writeEnded(logger, AGENT_CHANNEL, LogLevel::INFO, kPattern);
            }
        }
        EXPECT_EQ(logger.messages(), c.expected) << c.what;
        for (const auto& line : logger.lines()) {
            EXPECT_EQ(line.level, LogLevel::INFO) << c.what;
        }
        // In the first case the count is still waiting, and this admit() writes it; in the others
        // it is already out and must not be repeated.
        clock.advance(std::chrono::minutes(1));
        EXPECT_TRUE(limit.admit(logger, AGENT_CHANNEL, LogLevel::INFO, kPattern)) << c.what;
        EXPECT_EQ(logger.messages(), std::vector<std::string>{heldBack}) << c.what << ": one count, whoever writes it";
    }
}

// INFO lines below the logger's level are turned down before they are counted. Had they used up
// the minute, the WARN lines that follow on the same limit would be refused.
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
