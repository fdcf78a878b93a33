/*
 * Checks how a controller's version text becomes numbers, how versions compare, and how a version
 * switches two features on or off for an agent type. ControllerVersion reads the text in its
 * constructor and logs a problem instead of throwing; ControllerCompatibilities starts with both
 * flags off and sets them from the version passed to update. The last test calls update on one
 * thread while four others read the flags.
 */
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/ControllerVersion.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace {

using test::CapturingLogger;

struct ParseCase {
    std::string text;
    std::int32_t major, minor, patch, hotfix;
    // Holds the first three numbers without leading zeros or hotfix: "004-005-016-0027" gives
    // "4.5.16". It is "0.0.0" when one of the three cannot be read, even if getMajor kept its
    // value.
    std::string normalised;
    // The one line logged, empty for none.
    LogLevel level;
    std::string line;
};

TEST(ControllerVersionTest, ParsesVersionTexts) {
    const std::string overlong = "99999999999-1-1";
    // The version may stand inside other text, but its numbers must be joined by hyphens, so
    // "4.5.16" fails. A fifth number is ignored, and a hotfix that is missing or too large counts
    // as 0 while the other three stay. 99999999999 does not fit the 32-bit fields, whose largest
    // value is 2147483647.
    const ParseCase cases[] = {
        {"4-5-16", 4, 5, 16, 0, "4.5.16", LogLevel::DEBUG,
         "Hotfix version in controller version string too short. Controller version=\"4-5-16\", hotfix version=\"\""},
        {"004-005-016-0027", 4, 5, 16, 27, "4.5.16", LogLevel::DEBUG, ""},
        {"21-5-0-100-7", 21, 5, 0, 100, "21.5.0", LogLevel::DEBUG, ""},
        {"controller v4-5-1 build x", 4, 5, 1, 0, "4.5.1", LogLevel::DEBUG,
         "Hotfix version in controller version string too short. Controller version=\"controller v4-5-1 build x\", "
         "hotfix version=\"\""},
        {"4.5.16", 0, 0, 0, 0, "0.0.0", LogLevel::WARN, "Regex match failed on controller version string \"4.5.16\""},
        {"", 0, 0, 0, 0, "0.0.0", LogLevel::WARN, "Regex match failed on controller version string \"\""},
        {overlong, 0, 0, 0, 0, "0.0.0", LogLevel::WARN,
         "Error parsing values in controller version \"99999999999-1-1\""},
        // The major converted before the minor failed keeps its new value.
        {"7-99999999999-1", 7, 0, 0, 0, "0.0.0", LogLevel::WARN,
         "Error parsing values in controller version \"7-99999999999-1\""},
        {"4-5-16-99999999999", 4, 5, 16, 0, "4.5.16", LogLevel::WARN,
         "Error parsing values in controller version \"4-5-16-99999999999\""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        CapturingLogger logger;
        const ControllerVersion version(c.text, logger);
        EXPECT_EQ(c.major, version.getMajor());
        EXPECT_EQ(c.minor, version.getMinor());
        EXPECT_EQ(c.patch, version.getPatch());
        EXPECT_EQ(c.hotfix, version.getHotfix());
        EXPECT_EQ(c.normalised, version.getText());
        const auto lines = logger.lines();
        // Rows without a line leave their level unchecked.
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(c.line, lines[0].message);
            EXPECT_EQ(c.level, lines[0].level);
            EXPECT_EQ("agent", lines[0].channel);
        }
    }
}

TEST(ControllerVersionTest, PathologicalTextNeverThrows) {
    CapturingLogger logger;
    // Covers text that is very long to match and numbers far too large to convert; neither may let
    // an exception out of the constructor.
    const std::string digits(200000, '1');
    EXPECT_NO_THROW(ControllerVersion(digits + "-" + digits, logger));
    EXPECT_NO_THROW(ControllerVersion(digits + "-2-3", logger));
}

TEST(ControllerVersionTest, ComparesMajorMinorPatchOnly) {
    CapturingLogger logger;
    const ControllerVersion withHotfix("4-5-16-3", logger);
    const ControllerVersion plain(4, 5, 16, logger);
    EXPECT_TRUE(withHotfix == plain);
    EXPECT_FALSE(withHotfix < plain);
    EXPECT_TRUE(withHotfix >= plain);
    // A version built from numbers has no text; the one parsed from a text has.
    EXPECT_TRUE(plain.getText().empty());

    // The first differing number decides: 4.4.99 is below 4.5.0 although 99 is above 0. Numbers
    // are signed, so -1 sorts below 0.
    const struct {
        ControllerVersion lower;
        ControllerVersion higher;
    } ordered[] = {
        {{4, 5, 15, logger}, {4, 5, 16, logger}},
        {{4, 4, 99, logger}, {4, 5, 0, logger}},
        {{3, 99, 99, logger}, {4, 0, 0, logger}},
        {{-1, 0, 0, logger}, {0, 0, 0, logger}},
    };
    for (const auto& c : ordered) {
        EXPECT_TRUE(c.lower < c.higher);
        EXPECT_FALSE(c.higher < c.lower);
        EXPECT_FALSE(c.lower == c.higher);
        EXPECT_TRUE(c.higher >= c.lower);
        EXPECT_FALSE(c.lower >= c.higher);
    }
}

TEST(ControllerCompatibilitiesTest, FlagsFollowTheThresholds) {
    CapturingLogger logger;
    // Stack traces start at 4.5.0, but at 4.5.15 for DOT_NET_APP_AGENT, a name compared with its
    // case: in lower case it follows the 4.5.0 rule. The C++ type starts at 21.5.0 for NATIVE_SDK.
    // "not a version" reads as 0.0.0 and so lies below both.
    const struct {
        const char* agentType;
        std::string version;
        bool stackTraces;
        bool cppType;
    } cases[] = {
        {"NATIVE_SDK", "4-5-0", true, false},          {"NATIVE_SDK", "4-4-99", false, false},
        {"NATIVE_SDK", "21-5-0", true, true},          {"NATIVE_SDK", "21-4-9", true, false},
        {"NATIVE_SDK", "20-12-0", true, false},        {"NATIVE_SDK", "not a version", false, false},
        {"GOLANG_SDK", "4-5-0", true, false},          {"WMB_AGENT", "4-5-0", true, false},
        {"DOT_NET_APP_AGENT", "4-5-14", false, false}, {"DOT_NET_APP_AGENT", "4-5-15", true, false},
        {"dot_net_app_agent", "4-5-0", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.agentType) + " " + c.version);
        ControllerCompatibilities compatibilities(c.agentType);
        EXPECT_FALSE(compatibilities.supportApplicationDiagnosticStackTraces());
        EXPECT_FALSE(compatibilities.supportCPPTypeInCallGraph());
        compatibilities.update(ControllerVersion(c.version, logger));
        EXPECT_EQ(c.stackTraces, compatibilities.supportApplicationDiagnosticStackTraces());
        EXPECT_EQ(c.cppType, compatibilities.supportCPPTypeInCallGraph());
    }

    // Every update overwrites both flags.
    ControllerCompatibilities compatibilities("NATIVE_SDK");
    // Turns both flags on first, so that the older version has something to take back.
    compatibilities.update(ControllerVersion(21, 5, 0, logger));
    compatibilities.update(ControllerVersion(4, 0, 0, logger));
    EXPECT_FALSE(compatibilities.supportApplicationDiagnosticStackTraces());
    EXPECT_FALSE(compatibilities.supportCPPTypeInCallGraph());
}

// A configuration answer updates the flags while application threads read them without the
// agent lock; the thread sanitizer build finds a race here if there is one.
TEST(ControllerCompatibilitiesTest, UpdatesRaceNoReaderOnAnotherThread) {
    CapturingLogger logger;
    const ControllerVersion recent(21, 5, 0, logger);
    const ControllerVersion old(4, 0, 0, logger);
    ControllerCompatibilities compatibilities("NATIVE_SDK");
    std::atomic<bool> done{false};
    std::atomic<int> reading{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            ++reading;
            while (!done.load()) {
                compatibilities.supportApplicationDiagnosticStackTraces();
                compatibilities.supportCPPTypeInCallGraph();
            }
        });
    }
    // Updates begin only when the four readers are running, so that the two overlap.
    while (reading.load() < 4) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 1000; ++i) {
        // The last round, i = 999, passes the old version, so the flag must end up off.
        compatibilities.update(i % 2 == 0 ? recent : old);
    }
    // Must come before the joins, since the readers loop until they see it.
    done.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_FALSE(compatibilities.supportCPPTypeInCallGraph());
}

}  // namespace
}  // namespace agent
}  // namespace vln
