/*
 * Exercises writeMessage, guardedCall and isNullOrEmpty. Messages go to a CapturingMessageSink,
 * whose logger keeps the lines, the number of level checks and the texts of reported exceptions,
 * so a test can tell a written line from a skipped or failed one. guardedCall needs no sink: its
 * result, or the mere return from it, shows that the exception stopped there.
 */
#include "sdk/CallBoundary.h"

#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "tests/sdk/CapturingMessageSink.h"

namespace vln {
namespace sdk {
namespace {

using test::CapturingMessageSink;

// An argument that counts how often it is written into a message.
struct CountedArgument {
    // Mutable because the stream operator takes the argument as const and still has to count.
    mutable int writes = 0;
};

std::ostream& operator<<(std::ostream& os, const CountedArgument& argument) {
    ++argument.writes;
    return os << "counted";
}

TEST(CallBoundary, WritesTheFilledPatternOnTheAgentChannel) {
    CapturingMessageSink sink;
    int handle = 0;
    writeMessage(sink, LogLevel::WARN, "%1%: E_NO_BT: %2% of %3% at %4%", "vln_bt_end", 42, "text", &handle);

    const auto lines = sink.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].channel, "Agent");
    EXPECT_EQ(lines[0].level, LogLevel::WARN);
    // How a pointer prints depends on the standard library, so the expected text comes from a
    // stream too.
    std::ostringstream pointer;
    pointer << static_cast<const void*>(&handle);
    EXPECT_EQ(lines[0].message, "vln_bt_end: E_NO_BT: 42 of text at " + pointer.str());
}

TEST(CallBoundary, BuildsNothingBelowTheLoggersLevel) {
    CapturingMessageSink sink(LogLevel::ERROR);
    CountedArgument argument;
    writeMessage(sink, LogLevel::WARN, "%1%: E_SKIPPED: %2%", "vln_bt_end", argument);

    // No write and a single level check show that the level is asked before the pattern is filled.
    EXPECT_EQ(argument.writes, 0);
    EXPECT_TRUE(sink.logger.lines().empty());
    EXPECT_EQ(sink.logger.shouldLogCalls(), 1u);
}

TEST(CallBoundary, FailuresWhileWritingGoToHandleException) {
    CapturingMessageSink failingLog;
    failingLog.logger.throwOnLog("disk full");
    writeMessage(failingLog, LogLevel::ERROR, "%1%: E_INVALID_ARG: null config", "vln_sdk_init");
    EXPECT_EQ(failingLog.logger.exceptions(), std::vector<std::string>{"disk full"});

    CapturingMessageSink badPattern;
    // Two placeholders but one argument: formatting itself fails, so one exception is reported and
    // no line is written.
    writeMessage(badPattern, LogLevel::ERROR, "%1%: %2%", "only one argument");
    EXPECT_TRUE(badPattern.logger.lines().empty());
    EXPECT_EQ(badPattern.logger.exceptions().size(), 1u);
}

TEST(CallBoundary, GuardedCallTurnsEveryExceptionIntoTheFailureValue) {
    EXPECT_EQ(guardedCall(-1, [] { return 0; }), 0);
    EXPECT_EQ(guardedCall(-1, []() -> int { throw std::invalid_argument("bad text"); }), -1);
    EXPECT_EQ(guardedCall(-1, []() -> int { throw std::bad_alloc(); }), -1);
    EXPECT_EQ(guardedCall(-1, []() -> int { throw 7; }), -1);

    bool ran = false;
    guardedCall([&] {
        ran = true;
        throw "not a standard exception";
    });
    EXPECT_TRUE(ran);
}

TEST(CallBoundary, NullAndEmptyTextAreRefusedAlike) {
    EXPECT_TRUE(isNullOrEmpty(nullptr));
    EXPECT_TRUE(isNullOrEmpty(""));
    EXPECT_FALSE(isNullOrEmpty(" "));
}

}  // namespace
}  // namespace sdk
}  // namespace vln
