/*
 * Checks that the literal taken from a regular expression is text its matches contain, and that a
 * match list answers with the index of the earliest entry that matches. The first test proves each
 * expected literal against a real Boost match. The list tests compile StringMatch messages and
 * hand them to the list; the large one also scans a second compiled set in order and compares the
 * answers.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include "TransactionMonitor.pb.h"
#include "agent/core/CompiledStringMatchList.h"
#include "agent/core/NullLogger.h"
#include "agent/core/RequiredLiteral.h"

namespace vln {
namespace agent {
namespace naming {
namespace {

using com::orrisant::ee::dto::pb::StringMatch;

struct LiteralCase {
    std::string pattern;
    std::string literal;
    // A value the expression matches; it must contain the literal.
    std::string matching;
};

TEST(RequiredLiteralTest, TakesOnlyTextEveryMatchContains) {
    // The literal is the longest run that cannot be left out: in "abcx?yz" the x is optional,
    // which leaves "abc" and "yz", and the longer one is expected. A plus ends a run too, so
    // "ax+yzw" gives "yzw". Groups and classes add nothing, and a bar outside a group leaves no
    // literal at all.
    const std::vector<LiteralCase> cases = {
        {"^ignored error number 12$", "ignored error number 12", "ignored error number 12"},
        {"timeout", "timeout", "read timeout"},
        {"code [0-9]+ from server", " from server", "code 42 from server"},
        {"abcx?yz", "abc", "abcyz"},
        {"abcx*yz", "abc", "abcyz"},
        {"abcx{0,3}yz", "abc", "abcyz"},
        {"ax+yzw", "yzw", "axxyzw"},
        {"disk.full", "disk", "disk_full"},
        {"a\\.b\\.cde", "a.b.cde", "a.b.cde"},
        {"path\\d+name", "path", "path12name"},
        {"(group|other) outside", " outside", "other outside"},
        {"(skipped) x", " x", "skipped x"},
        {"[)(|] after class", " after class", "| after class"},
        {"[]x] members", " members", "] members"},
        {"left|right", "", "right"},
        {"(?i)CaseFolded", "", "casefolded"},
        {"\\Qa.b\\E", "", "a.b"},
        {"(unclosed", "", ""},
        {"closed)", "", ""},
        {"", "", "anything"},
        {"^$", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.literal, longestRequiredLiteral(c.pattern)) << c.pattern;
        // A row may name a literal without a matching value; then only the literal is compared.
        if (c.matching.empty() && !c.literal.empty()) {
            continue;
        }
        try {
            const boost::regex expression(c.pattern, boost::regex::perl);
            EXPECT_TRUE(boost::regex_search(c.matching, expression)) << c.pattern;
            EXPECT_NE(std::string::npos, c.matching.find(c.literal)) << c.pattern;
        } catch (const boost::regex_error&) {
            // An expression Boost refuses, such as "(unclosed", must yield no literal.
            EXPECT_TRUE(c.literal.empty()) << c.pattern;
        }
    }
}

StringMatch match(const std::string& type, const std::string& pattern, bool inverse = false) {
    StringMatch result;
    result.set_matchtype(type);
    result.set_matchpattern(pattern);
    result.set_inverse(inverse);
    return result;
}

std::vector<std::unique_ptr<const CompiledStringMatch>> compile(const std::vector<StringMatch>& matches,
                                                                const Logger& logger) {
    std::vector<std::unique_ptr<const CompiledStringMatch>> compiled;
    for (const auto& m : matches) {
        compiled.push_back(std::make_unique<const CompiledStringMatch>(m, logger));
    }
    return compiled;
}

// The slow, plain answer the list is held to: the lowest index whose entry matches, or nothing.
std::optional<std::size_t> firstInOrder(const std::vector<std::unique_ptr<const CompiledStringMatch>>& matches,
                                        const std::string& value) {
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (matches[i]->matches(value)) {
            return i;
        }
    }
    return std::nullopt;
}

TEST(CompiledStringMatchListTest, AnswersAsTestingEveryMatchInOrder) {
    std::vector<StringMatch> matches;
    // Entry 2i is an expression and entry 2i + 1 a plain text, so "ignored error number 17" is
    // first matched at index 34. A value with socket 5 and then socket 2 matches entries 11 and 5,
    // and the answer is 5, whatever their order in the text.
    for (int i = 0; i < 300; ++i) {
        matches.push_back(match("REGEX", "^ignored error number " + std::to_string(i) + "$"));
        matches.push_back(match("CONTAINS", "socket " + std::to_string(i) + " closed"));
    }
    matches.push_back(match("STARTSWITH", "fatal: "));
    matches.push_back(match("ENDSWITH", "(retrying)"));
    matches.push_back(match("EQUALS", "exactly this"));
    matches.push_back(match("REGEX", "disk [a-z]+ full"));
    // This does not compile as an expression but still takes an index, so the entries after it
    // keep their places.
    matches.push_back(match("REGEX", "(broken"));
    matches.push_back(match("REGEX", "a|b"));
    matches.push_back(match("CONTAINS", "abc"));
    matches.push_back(match("CONTAINS", "refused", true));
    const NullLogger logger;
    // The entries are held by unique pointers that go to the list, so the scan needs a compiled
    // set of its own.
    const auto reference = compile(matches, logger);
    const CompiledStringMatchList list(compile(matches, logger));

    const std::vector<std::string> values = {
        "ignored error number 17",
        "ignored error number 17 and more",
        "socket 299 closed",
        "it says socket 5 closed, then socket 2 closed",
        "fatal: out of memory",
        "cannot write (retrying)",
        "exactly this",
        "disk sda full",
        "xyz",
        "zzz",
        "connection refused by peer",
        "",
        "ab",
        "igno",
    };
    for (const auto& value : values) {
        EXPECT_EQ(firstInOrder(reference, value), list.firstMatch(value)) << value;
    }
}

TEST(CompiledStringMatchListTest, AMatchFiledUnderACommonPieceIsStillFoundFirst) {
    // Every text holds "fail": the list must file the later ones under their own pieces and
    // still answer with the earliest match.
    const std::vector<StringMatch> matches = {match("CONTAINS", "failure in a"), match("CONTAINS", "failure in b"),
                                              match("CONTAINS", "fail")};
    const NullLogger logger;
    const CompiledStringMatchList list(compile(matches, logger));
    EXPECT_EQ(std::optional<std::size_t>(1), list.firstMatch("a failure in b"));
    EXPECT_EQ(std::optional<std::size_t>(2), list.firstMatch("failed"));
    // "fai" is shorter than the shortest text, so no entry can match.
    EXPECT_EQ(std::nullopt, list.firstMatch("fai"));
}

}  // namespace
}  // namespace naming
}  // namespace agent
}  // namespace vln
