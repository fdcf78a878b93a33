/*
 * Checks that a request log line fills its numbered placeholders and reaches the logger with the
 * right level, channel and component, by writing lines through small functions and reading back
 * the last one captured.
 */
#include <string>

#include <gtest/gtest.h>

#include "agent/core/Logger.h"
#include "agent/transactions/RequestLogLine.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace {

TEST(RequestLogLineTest, WritesThePatternWithEachValueInItsPlaceOnTheAgentChannel) {
    const test::CapturingLogger logger(LogLevel::DEBUG);
    const struct {
        LogLevel level;
        std::string expected;
        // Lambdas without captures convert to this plain function pointer, so calls with different
        // argument lists fit in one table. Placeholders go by number: %2% before %1% with a and b
        // gives b before a.
        void (*write)(const Logger&, LogLevel);
    } cases[] = {
        {LogLevel::INFO, "Found new BT", [](const Logger& l, LogLevel v) { writeRequestLine(l, v, "Found new BT"); }},
        {LogLevel::DEBUG, "Found registered transaction: name [cart] id [11]",
         [](const Logger& l, LogLevel v) {
             writeRequestLine(l, v, "Found registered transaction: name [%1%] id [%2%]", std::string("cart"), 11);
         }},
        {LogLevel::WARN, "b before a",
         [](const Logger& l, LogLevel v) { writeRequestLine(l, v, "%2% before %1%", "a", 'b'); }},
    };
    for (const auto& c : cases) {
        c.write(logger, c.level);
        const test::CapturingLogger::Line line = logger.lines().back();
        EXPECT_EQ(c.expected, line.message);
        EXPECT_EQ(c.level, line.level);
        EXPECT_EQ(AGENT_CHANNEL, line.channel);
        EXPECT_EQ(DEFAULT_LOG_COMPONENT_NAME, line.component);
    }
    // The logger was made for DEBUG, so the more detailed TRACE is off.
    EXPECT_FALSE(writesLevel(logger, LogLevel::TRACE));
    EXPECT_TRUE(writesLevel(logger, LogLevel::DEBUG));
}

}  // namespace
}  // namespace agent
}  // namespace vln
