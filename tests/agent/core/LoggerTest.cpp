/*
 * Checks the path of a log statement and the logger's limit on messages. VLN_LOG asks shouldLog
 * first, formats the streamed values only if the line is wanted, and passes the text to log when
 * the statement ends; an exception from log goes to handleException and must not leave the
 * statement. CapturingLogger records these calls, while NullLogger refuses each level. The limiter
 * tests move a manual clock to step through the time windows.
 */
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "agent/core/LoggerAdapter.h"
#include "agent/core/NullLogger.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualClock.h"

namespace vln {
namespace agent {
namespace {

using test::CapturingLogger;

// Counts how often it is streamed, to show that a filtered line is never formatted.
struct FormatCounter {
    // Points at the test's own counter, so that streaming a const object can still count.
    int* count;
};
std::ostream& operator<<(std::ostream& os, const FormatCounter& f) {
    ++*f.count;
    return os << "formatted";
}

TEST(LogLevelTest, StreamsTheLevelName) {
    const struct {
        LogLevel level;
        const char* name;
    } cases[] = {{LogLevel::TRACE, "TRACE"}, {LogLevel::DEBUG, "DEBUG"}, {LogLevel::INFO, "INFO"},
                 {LogLevel::WARN, "WARN"},   {LogLevel::ERROR, "ERROR"}, {LogLevel::FATAL, "FATAL"}};
    for (const auto& c : cases) {
        std::ostringstream os;
        os << c.level;
        EXPECT_EQ(c.name, os.str());
    }
    // Pins the numbering from TRACE at 0 to FATAL at 5, on which the loop over levels in the
    // NullLogger test relies.
    EXPECT_EQ(4, static_cast<int>(LogLevel::ERROR));
}

// A level cast from a number outside the six must neither read past the names nor stop the line.
TEST(LogLevelTest, AValueOutsideTheLevelsIsWrittenByItsNumber) {
    // 6 and -1 lie just outside either end. The smallest int has no positive counterpart, so
    // writing it by negating an int would overflow.
    const struct {
        int value;
        const char* text;
    } cases[] = {{6, "LEVEL(6)"},
                 {-1, "LEVEL(-1)"},
                 {std::numeric_limits<int>::max(), "LEVEL(2147483647)"},
                 {std::numeric_limits<int>::min(), "LEVEL(-2147483648)"}};
    for (const auto& c : cases) {
        std::ostringstream os;
        os << static_cast<LogLevel>(c.value) << " then the rest";
        // The trailing text shows that the stream is still usable after the odd level.
        EXPECT_EQ(std::string(c.text) + " then the rest", os.str());
    }
}

// The line is written at the end of the full statement, when the temporary is destroyed, so it can
// be read right after it.
TEST(LoggerAdapterTest, WritesTheLineWhenDestroyed) {
    CapturingLogger logger;
    VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << "value " << 42 << ' ' << LogLevel::INFO;

    const auto lines = logger.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("agent", lines[0].channel);
    EXPECT_EQ("unnamed", lines[0].component);
    EXPECT_EQ(LogLevel::WARN, lines[0].level);
    EXPECT_EQ("value 42 INFO", lines[0].message);
}

TEST(LoggerAdapterTest, FilteredLineIsNeverFormatted) {
    int formatted = 0;
    NullLogger nullLogger;
    // Even the highest level is refused by NullLogger.
    VLN_LOG(nullLogger, AGENT_CHANNEL, LogLevel::FATAL) << FormatCounter{&formatted};

    CapturingLogger warnOnly(LogLevel::WARN);
    VLN_LOG(warnOnly, HTTP_CHANNEL, LogLevel::INFO) << FormatCounter{&formatted};

    EXPECT_EQ(0, formatted);
    EXPECT_TRUE(warnOnly.lines().empty());
    // One statement asks exactly once; the count belongs to warnOnly, so the statement above
    // doesn't add to it.
    EXPECT_EQ(1u, warnOnly.shouldLogCalls());
}

TEST(LoggerAdapterTest, ThrowingLoggerGoesToHandleException) {
    CapturingLogger logger;
    logger.throwOnLog("disk full");

    // The exception arises while the line is being destroyed. Destructors are noexcept unless
    // declared otherwise, so one that let it out would end the process.
    EXPECT_NO_THROW(VLN_LOG(logger, AGENT_CHANNEL, LogLevel::ERROR) << "lost line");

    ASSERT_EQ(1u, logger.exceptions().size());
    EXPECT_EQ("disk full", logger.exceptions()[0]);
    EXPECT_TRUE(logger.lines().empty());
}

// A logger whose handleException fails too: the statement must still return normally.
class HopelessLogger : public NullLogger {
public:
    bool shouldLog(const std::string&, const std::string&, LogLevel) const override { return true; }
    // An int is not a std::exception, so a handler for that type alone would miss it.
    void log(const std::string&, const std::string&, LogLevel, const std::string&) const override { throw 7; }
    void handleException(const char* what) const override {
        // Recorded before the throw, so the test can tell that the handler was reached.
        reported = what;
        throw std::runtime_error("still failing");
    }
    mutable std::string reported;
};

TEST(LoggerAdapterTest, NonStandardExceptionsAndFailingHandlersStayInside) {
    HopelessLogger logger;
    EXPECT_NO_THROW(VLN_LOG(logger, AGENT_CHANNEL, LogLevel::INFO) << "x");
    // Only some text is required, as a thrown int has no what() to pass on.
    EXPECT_FALSE(logger.reported.empty());
}

TEST(NullLoggerTest, RefusesEverythingAndConfigures) {
    NullLogger logger;
    EXPECT_TRUE(logger.configure("anything"));
    for (int level = 0; level <= 5; ++level) {
        EXPECT_FALSE(logger.shouldLog(AGENT_CHANNEL, DEFAULT_LOG_COMPONENT_NAME, static_cast<LogLevel>(level)));
    }
    EXPECT_TRUE(logger.logDirectories().empty());
}

class LimiterTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kStart = 1000000;
    // Declared before the logger, which is constructed with this clock.
    test::ManualClock clock{kStart};
    CapturingLogger logger{LogLevel::TRACE, clock};

    // Returns how many messages were let through. Asking is not free of effect: each message that
    // passes uses up part of the window's 600.
    int passed(int messages) {
        int n = 0;
        for (int i = 0; i < messages; ++i) {
            n += logger.suppressMessage() ? 0 : 1;
        }
        return n;
    }
};

TEST_F(LimiterTest, SixHundredPerWindowThenANewWindow) {
    EXPECT_EQ(600, passed(600));

    // The window includes its 60000th millisecond, and a new one opens at 60001. Suppressed
    // messages in between don't prolong it.
    const std::uint64_t withinWindow[] = {kStart, kStart + 1000, kStart + 60000};
    for (const std::uint64_t t : withinWindow) {
        clock.setWallMillis(t);
        EXPECT_TRUE(logger.suppressMessage()) << "at " << t - kStart << " ms";
    }

    clock.setWallMillis(kStart + 60001);
    EXPECT_FALSE(logger.suppressMessage());
    // The new window started with that message counted: 599 more pass, then suppression.
    EXPECT_EQ(599, passed(599));
    EXPECT_TRUE(logger.suppressMessage());

    // The second window is measured from kStart + 60001, when it opened, so it too ends 60001 ms
    // later.
    clock.setWallMillis(kStart + 60001 + 60001);
    EXPECT_FALSE(logger.suppressMessage());
}

TEST_F(LimiterTest, ResetLetsMessagesPassWithinTheWindow) {
    EXPECT_EQ(600, passed(601));
    // The clock stands still, so only the reset can let messages pass again, and it restores the
    // full 600.
    logger.resetNumMessages();
    EXPECT_EQ(600, passed(601));
}

}  // namespace
}  // namespace agent
}  // namespace vln
