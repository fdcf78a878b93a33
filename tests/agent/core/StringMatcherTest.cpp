#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/core/StringMatcher.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace naming {
namespace {

using com::orrisant::ee::dto::pb::StringMatch;
using test::CapturingLogger;
using velanor::pb::Common::StringMatchCondition;
using velanor::pb::Common::StringMatchCondition_Type;

constexpr bool kNot = true;
constexpr bool kFold = true;

const std::string kIllFormedLine = "Ill-formed Regular Expression provided: \"a(\"";

StringMatchCondition condition(StringMatchCondition_Type type, std::initializer_list<const char*> patterns,
                               bool isNot = false) {
    StringMatchCondition result;
    result.set_type(type);
    for (const char* pattern : patterns) {
        result.add_matchstrings(pattern);
    }
    if (isNot) {
        result.set_isnot(true);
    }
    return result;
}

StringMatch dto(const std::string& matchType, const std::string& pattern,
                std::initializer_list<const char*> inList = {}, bool inverse = false) {
    StringMatch result;
    result.set_matchtype(matchType);
    result.set_matchpattern(pattern);
    for (const char* element : inList) {
        result.add_inlist(element);
    }
    result.set_inverse(inverse);
    return result;
}

struct ConditionCase {
    StringMatchCondition condition;
    bool foldCase;
    std::string input;
    bool expected;
};

std::ostream& operator<<(std::ostream& os, const ConditionCase& c) {
    return os << "{" << c.condition.ShortDebugString() << "} fold=" << c.foldCase << " input=\"" << c.input
              << "\" expected=" << c.expected;
}

TEST(StringMatcherTest, EveryComparisonWithNegationAndCaseFolding) {
    const auto EQ = StringMatchCondition::EQUALS;
    const auto SW = StringMatchCondition::STARTS_WITH;
    const auto EW = StringMatchCondition::ENDS_WITH;
    const auto CO = StringMatchCondition::CONTAINS;
    const auto RE = StringMatchCondition::MATCHES_REGEX;
    const auto IL = StringMatchCondition::IS_IN_LIST;
    const auto NE = StringMatchCondition::IS_NOT_EMPTY;

    const std::vector<ConditionCase> cases = {
        // Equals: any pattern may match; byte for byte, same length.
        {condition(EQ, {"a", "b"}), false, "b", true},
        {condition(EQ, {"a", "b"}), false, "c", false},
        {condition(EQ, {"a", "b"}, kNot), false, "c", true},
        {condition(EQ, {"a", "b"}, kNot), false, "b", false},
        {condition(EQ, {"abc"}), false, "ab", false},
        {condition(EQ, {""}), false, "", true},
        {condition(EQ, {""}), false, "x", false},
        {condition(EQ, {"Content-Type"}), false, "content-type", false},
        {condition(EQ, {"Content-Type"}), kFold, "content-type", true},
        {condition(EQ, {"Content-Type"}), kFold, "CONTENT-TYPE", true},
        {condition(EQ, {"Content-Type"}, kNot), kFold, "CONTENT-TYPE", false},
        // Folding changes ASCII letters only; UTF-8 bytes stay as they are.
        {condition(EQ, {"\xC3\x89t\xC3\xA9"}), kFold, "\xC3\x89T\xC3\xA9", true},
        {condition(EQ, {"\xC3\x89t\xC3\xA9"}), kFold, "\xC3\xA9t\xC3\xA9", false},

        // Starts with.
        {condition(SW, {"/api"}), false, "/api/orders", true},
        {condition(SW, {"abc"}), false, "ab", false},
        {condition(SW, {"/api"}), false, "/web/api", false},
        {condition(SW, {"/api"}, kNot), false, "/web/api", true},
        {condition(SW, {"/api"}, kNot), false, "/api/orders", false},
        {condition(SW, {""}), false, "anything", true},
        {condition(SW, {""}), false, "", true},
        {condition(SW, {"/API"}), false, "/api/orders", false},
        {condition(SW, {"/API"}), kFold, "/Api/orders", true},

        // Ends with.
        {condition(EW, {"bc"}), false, "abc", true},
        {condition(EW, {"abc"}), false, "bc", false},
        {condition(EW, {"ab"}), false, "abc", false},
        {condition(EW, {"ab"}, kNot), false, "abc", true},
        {condition(EW, {""}), false, "", true},
        {condition(EW, {".JPG"}), false, "photo.jpg", false},
        {condition(EW, {".JPG"}), kFold, "photo.jpg", true},
        {condition(EW, {".JPG"}, kNot), kFold, "photo.jpg", false},

        // Contains; later patterns are tried when earlier ones fail.
        {condition(CO, {"rde"}), false, "/orders", true},
        {condition(CO, {"x", "b"}), false, "abc", true},
        {condition(CO, {"x", "y"}), false, "abc", false},
        {condition(CO, {"x"}, kNot), false, "abc", true},
        {condition(CO, {""}), false, "abc", true},
        {condition(CO, {"abcd"}), false, "abc", false},
        {condition(CO, {"ORD"}), false, "/Orders", false},
        {condition(CO, {"ORD"}), kFold, "/Orders", true},

        // Regular expressions search the value; anchors ask for the whole value.
        {condition(RE, {"b"}), false, "abc", true},
        {condition(RE, {"^b$"}), false, "abc", false},
        {condition(RE, {"^b$"}), false, "b", true},
        {condition(RE, {"^/api/\\d+$"}), false, "/api/42", true},
        {condition(RE, {"b"}, kNot), false, "abc", false},
        {condition(RE, {"^b$"}, kNot), false, "abc", true},
        {condition(RE, {"^GET$"}), false, "get", false},
        {condition(RE, {"^GET$"}), kFold, "get", true},
        // Folding ignores case without touching the expression: \D, \S, \W and \B keep their
        // meaning, and a class of capitals takes small letters too.
        {condition(RE, {"^[A-Z]+$"}), false, "ABC", true},
        {condition(RE, {"^[A-Z]+$"}), false, "abc", false},
        {condition(RE, {"^[A-Z]+$"}), kFold, "abc", true},
        {condition(RE, {"^[A-Z]+$"}), kFold, "123", false},
        {condition(RE, {"^\\D+$"}), false, "abc", true},
        {condition(RE, {"^\\D+$"}), kFold, "abc", true},
        {condition(RE, {"^\\D+$"}), kFold, "123", false},
        {condition(RE, {"^\\S+$"}), kFold, "a b", false},
        {condition(RE, {"^\\W$"}), kFold, "-", true},
        {condition(RE, {"^\\W$"}), kFold, "w", false},
        {condition(RE, {"a\\B"}), kFold, "AB", true},
        {condition(RE, {"a\\B"}), kFold, "A B", false},
        {condition(RE, {"^\\x41$"}), kFold, "a", true},

        // In list: comma-separated, empty pieces dropped, nothing trimmed.
        {condition(IL, {"GET,POST"}), false, "POST", true},
        {condition(IL, {"GET,POST"}), false, "GET", true},
        {condition(IL, {"GET,POST"}), false, "post", false},
        {condition(IL, {"GET,POST"}), false, " POST", false},
        {condition(IL, {"GET,POST"}), false, "GET,POST", false},
        {condition(IL, {"GET,POST"}), false, "GE", false},
        {condition(IL, {"GET,POST"}), kFold, "post", true},
        {condition(IL, {"GET,POST"}, kNot), false, "PUT", true},
        {condition(IL, {"GET,POST"}, kNot), false, "GET", false},
        {condition(IL, {"a,,b"}), false, "b", true},
        {condition(IL, {"a,,b"}), false, "", false},
        {condition(IL, {",a,"}), false, "a", true},
        {condition(IL, {",,"}), false, "", false},
        {condition(IL, {""}), false, "", false},
        {condition(IL, {"a,,b"}, kNot), false, "", true},
        {condition(IL, {"x, a"}), false, " a", true},
        {condition(IL, {"x, a"}), false, "a", false},
        {condition(IL, {"x", "y,z"}), false, "z", true},

        // Not empty looks at the value alone.
        {condition(NE, {}), false, "x", true},
        {condition(NE, {}), false, "", false},
        {condition(NE, {}, kNot), false, "", true},
        {condition(NE, {}, kNot), false, "x", false},
        {condition(NE, {"zzz"}), false, "x", true},
        {condition(NE, {}), kFold, "X", true},

        // No match strings: nothing matches, so the negation matches everything.
        {condition(EQ, {}), false, "", false},
        {condition(CO, {}), false, "abc", false},
        {condition(EQ, {}, kNot), false, "", true},
        {condition(RE, {}, kNot), false, "abc", true},
        {condition(IL, {}, kNot), kFold, "abc", true},
    };

    CapturingLogger logger;
    const StringMatcher matcher(logger);
    for (const ConditionCase& c : cases) {
        EXPECT_EQ(c.expected, matcher.matches(c.input, c.condition, c.foldCase)) << c;
    }
    EXPECT_TRUE(logger.lines().empty());
}

TEST(StringMatcherTest, IllFormedExpressionIsLoggedAndDoesNotMatch) {
    struct Case {
        StringMatchCondition condition;
        bool expected;
    };
    const std::vector<Case> cases = {
        {condition(StringMatchCondition::MATCHES_REGEX, {"a("}), false},
        {condition(StringMatchCondition::MATCHES_REGEX, {"a("}, kNot), true},
        // The remaining patterns are still tried.
        {condition(StringMatchCondition::MATCHES_REGEX, {"a(", "b"}), true},
    };
    for (const Case& c : cases) {
        CapturingLogger logger;
        const StringMatcher matcher(logger);
        EXPECT_EQ(c.expected, matcher.matches("abc", c.condition, false)) << c.condition.ShortDebugString();

        const auto lines = logger.lines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(AGENT_CHANNEL, lines[0].channel);
        EXPECT_EQ(DEFAULT_LOG_COMPONENT_NAME, lines[0].component);
        EXPECT_EQ(LogLevel::ERROR, lines[0].level);
        EXPECT_EQ(kIllFormedLine, lines[0].message);
    }
}

TEST(StringMatcherTest, SearchTheLibraryGivesUpOnIsLoggedAndDoesNotMatch) {
    // Nested quantifiers over a near miss: the library stops at its complexity or stack
    // bound and throws an error of its own that is not a syntax error.
    const std::string expectedPrefix = "Regular expression search failed for \"(a+)+$\": ";
    for (const std::size_t length : {40u, 1000u}) {
        const std::string value = std::string(length, 'a') + "!";
        CapturingLogger logger;
        const StringMatcher matcher(logger);

        bool matched = true;
        EXPECT_NO_THROW(matched = matcher.matchesRegExp(value, "(a+)+$"));
        EXPECT_FALSE(matched);
        const auto lines = logger.lines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(LogLevel::ERROR, lines[0].level);
        EXPECT_EQ(AGENT_CHANNEL, lines[0].channel);
        EXPECT_EQ(0u, lines[0].message.rfind(expectedPrefix, 0)) << lines[0].message;
        EXPECT_GT(lines[0].message.size(), expectedPrefix.size());
    }
}

TEST(StringMatcherTest, EvaluationTellsAFailedExpressionFromNoMatch) {
    using Outcome = StringMatcher::Outcome;
    const auto RE = StringMatchCondition::MATCHES_REGEX;
    const std::string abandoned = "(a|aa)+c|b";
    const std::string nearMiss = std::string(40, 'a') + "b";
    struct Case {
        StringMatchCondition condition;
        std::string input;
        Outcome expected;
        std::size_t failures;  // lines logged
    };
    const std::vector<Case> cases = {
        {condition(RE, {"b"}), "abc", Outcome::MATCH, 0},
        {condition(RE, {"x"}), "abc", Outcome::NO_MATCH, 0},
        {condition(RE, {"x"}, kNot), "abc", Outcome::MATCH, 0},
        {condition(RE, {"a("}), "abc", Outcome::FAILED, 1},
        // Negation cannot make an unknown answer known.
        {condition(RE, {"a("}, kNot), "abc", Outcome::FAILED, 1},
        // Another expression that matches settles it; one that does not leaves it unknown.
        {condition(RE, {"a(", "b"}), "abc", Outcome::MATCH, 1},
        {condition(RE, {"b", "a("}), "abc", Outcome::MATCH, 0},
        {condition(RE, {"a(", "x"}), "abc", Outcome::FAILED, 1},
        {condition(RE, {abandoned.c_str()}), nearMiss, Outcome::FAILED, 1},
        {condition(RE, {abandoned.c_str()}), "ab", Outcome::MATCH, 0},
        {condition(StringMatchCondition::EQUALS, {"a("}), "abc", Outcome::NO_MATCH, 0},
    };
    for (const Case& c : cases) {
        CapturingLogger logger;
        const StringMatcher matcher(logger);
        EXPECT_EQ(c.expected, matcher.evaluate(c.input, c.condition, false))
            << c.condition.ShortDebugString() << " input=" << c.input;
        EXPECT_EQ(c.failures, logger.lines().size()) << c.condition.ShortDebugString();
    }
}

TEST(StringMatcherTest, KeptExpressionsGiveTheSameAnswersFromManyThreads) {
    // More distinct patterns than are kept, so that threads compile, look up and push out
    // kept expressions at the same time; a rejected pattern is reported on every use.
    constexpr int kPatterns = 700;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            CapturingLogger logger;
            const StringMatcher matcher(logger);
            for (int round = 0; round < 2; ++round) {
                for (int i = 0; i < kPatterns; ++i) {
                    const int n = (i * 7 + t * 131) % kPatterns;
                    const std::string pattern = "^v" + std::to_string(n) + "$";
                    if (!matcher.matchesRegExp("v" + std::to_string(n), pattern) ||
                        matcher.matchesRegExp("v" + std::to_string(n + 1), pattern)) {
                        ++wrong;
                    }
                }
                if (matcher.matchesRegExp("a", "a(")) {
                    ++wrong;
                }
            }
            if (logger.lines().size() != 2u) {
                ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, wrong.load());
}

TEST(StringMatcherTest, TypesOutsideTheComparisonsNeverMatch) {
    CapturingLogger logger;
    const StringMatcher matcher(logger);
    EXPECT_FALSE(matcher.matchesString("x", "x", StringMatchCondition::IS_NOT_EMPTY));
    EXPECT_FALSE(matcher.matchesString("x", "x", static_cast<StringMatchCondition_Type>(7)));
}

TEST(StringMatcherTest, ControllerMatchIsTestedAsItsCondition) {
    struct Case {
        StringMatch match;
        bool foldCase;
        std::string input;
        bool expected;
    };
    const std::vector<Case> cases = {
        {dto("EQUALS", "x"), false, "x", true},
        {dto("EQUALS", "x"), false, "y", false},
        {dto("EQUALS", "Content-Type"), kFold, "CONTENT-TYPE", true},
        {dto("STARTSWITH", "/api"), false, "/api/orders", true},
        {dto("STARTSWITH", "/api", {}, kNot), false, "/api/orders", false},
        {dto("ENDSWITH", "ers"), false, "/api/orders", true},
        {dto("CONTAINS", "ord"), false, "/api/orders", true},
        {dto("REGEX", "^/api/\\w+$"), false, "/api/orders", true},
        {dto("REGEX", "^/api$"), false, "/api/orders", false},
        {dto("INLIST", "ignored", {"a,b", "c"}), false, "a", true},
        {dto("INLIST", "ignored", {"a,b", "c"}), false, "b", true},
        {dto("INLIST", "ignored", {"a,b", "c"}), false, "c", true},
        {dto("INLIST", "ignored", {"a,b", "c"}), false, "a,b", false},
        {dto("INLIST", "ignored", {"a,b", "c"}), false, "ignored", false},
        {dto("NOT_EMPTY", "zzz"), false, "x", true},
        {dto("NOT_EMPTY", "zzz"), false, "", false},
        {dto("NOT_EMPTY", "", {}, kNot), false, "", true},
        // Names are the controller's, compared exactly; anything else matches nothing.
        {dto("STARTS_WITH", "/api"), false, "/api/orders", false},
        {dto("equals", "x"), false, "x", false},
        {dto("", ""), false, "", false},
        {dto("STARTS_WITH", "/api", {}, kNot), false, "/api/orders", true},
    };

    CapturingLogger logger;
    const StringMatcher matcher(logger);
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, matcher.matches(c.input, c.match, c.foldCase))
            << c.match.ShortDebugString() << " input=\"" << c.input << "\"";
    }
}

TEST(StringMatcherTest, ConversionFillsOnlyWhatTheNamedComparisonUses) {
    const StringMatchCondition regex = convertToMatchCondition(dto("REGEX", "^a", {"unused"}, kNot));
    EXPECT_EQ(StringMatchCondition::MATCHES_REGEX, regex.type());
    EXPECT_EQ(std::vector<std::string>{"^a"},
              std::vector<std::string>(regex.matchstrings().begin(), regex.matchstrings().end()));
    EXPECT_TRUE(regex.isnot());

    const StringMatchCondition list = convertToMatchCondition(dto("INLIST", "unused", {"a,b", "c"}));
    EXPECT_EQ(StringMatchCondition::IS_IN_LIST, list.type());
    EXPECT_EQ((std::vector<std::string>{"a,b", "c"}),
              std::vector<std::string>(list.matchstrings().begin(), list.matchstrings().end()));
    EXPECT_FALSE(list.isnot());

    const StringMatchCondition notEmpty = convertToMatchCondition(dto("NOT_EMPTY", "unused", {"unused"}));
    EXPECT_EQ(StringMatchCondition::IS_NOT_EMPTY, notEmpty.type());
    EXPECT_EQ(0, notEmpty.matchstrings_size());

    const StringMatchCondition unknown = convertToMatchCondition(dto("SOMETHING", "x", {"x"}, kNot));
    EXPECT_FALSE(unknown.has_type());
    EXPECT_EQ(0, unknown.matchstrings_size());
    EXPECT_TRUE(unknown.isnot());
}

}  // namespace
}  // namespace naming
}  // namespace agent
}  // namespace vln
