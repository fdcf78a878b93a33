/*
 * Checks that RepeatedLines sweeps several limits at once. Each limit is added together with the
 * logger, channel, level and pattern its count is to be written with; lines admitted afterwards
 * still count, as the sweep looks at the limit itself and not at a copy. writeEnded() takes the
 * counts whose minute is over, and writeHeldBack() takes whatever is left.
 */
#include "agent/core/RepeatedLines.h"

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

// Every limit added is swept with its own logger, level and pattern, each count written once;
// a limit whose minute has not ended waits for it, or for term.
TEST(RepeatedLines, EveryLimitsCountIsWrittenOnceItsMinuteEndsAndTheRestAtTerm) {
    struct Limit {
        const char* pattern;
        LogLevel level;
        // Lines offered in one minute. With 5 admitted, 12, 30 and 6 leave 7, 25 and 1 held back.
        int lines;
    };
    const Limit limits[] = {
        {"Found new BT %1%", LogLevel::INFO, 12},
        {"Snapshot queue size limit reached", LogLevel::WARN, 30},
        {"Parse failure in correlation header for %1%=\"%2%\"", LogLevel::WARN, 6},
    };
    ManualClock clock;
    CapturingLogger first;
    CapturingLogger second;
    // Declared before the sweeper that refers to them, so they outlive it.
    RepeatedLineLimit ended[] = {RepeatedLineLimit(clock), RepeatedLineLimit(clock), RepeatedLineLimit(clock)};
    RepeatedLineLimit later(clock);
    RepeatedLines lines;
    for (std::size_t i = 0; i < 3; ++i) {
        // Only the middle limit writes to the second logger, which shows that counts are not mixed
        // between loggers.
        CapturingLogger& logger = i == 1 ? second : first;
        lines.add(ended[i], logger, AGENT_CHANNEL, limits[i].level, limits[i].pattern);
        for (int n = 0; n < limits[i].lines; ++n) {
            ended[i].admit(logger, AGENT_CHANNEL, limits[i].level, limits[i].pattern);
        }
    }
    lines.add(later, first, AGENT_CHANNEL, LogLevel::INFO, "Dropping transaction [%1%]");
    first.clear();
    second.clear();

    clock.advance(std::chrono::minutes(1));
    // These fall after the clock moved, so their minute is still running during the sweeps below:
    // 9 less 5 leaves 4 held back until term.
    for (int n = 0; n < 9; ++n) {
        later.admit(first, AGENT_CHANNEL, LogLevel::INFO, "Dropping transaction [%1%]");
    }
    first.clear();
    lines.writeEnded();
    // A second sweep must not repeat the counts.
    lines.writeEnded();
    EXPECT_EQ(
        first.messages(),
        (std::vector<std::string>{
            "Held back 7 lines like \"Found new BT %1%\" since the last one",
            "Held back 1 lines like \"Parse failure in correlation header for %1%=\"%2%\"\" since the last one"}));
    ASSERT_EQ(second.lines().size(), 1u);
    EXPECT_EQ(second.lines()[0].message,
              "Held back 25 lines like \"Snapshot queue size limit reached\" since the last one");
    EXPECT_EQ(second.lines()[0].level, LogLevel::WARN);
    for (const auto& line : first.lines()) {
        EXPECT_EQ(line.level, line.message.find("Found new BT") != std::string::npos ? LogLevel::INFO : LogLevel::WARN);
    }

    first.clear();
    second.clear();
    // Brings out only the count still waiting; the three already swept have nothing left, so the
    // second logger stays empty.
    lines.writeHeldBack();
    EXPECT_EQ(first.messages(),
              std::vector<std::string>{"Held back 4 lines like \"Dropping transaction [%1%]\" since the last one"});
    EXPECT_TRUE(second.messages().empty());
}

}  // namespace
}  // namespace agent
}  // namespace vln
