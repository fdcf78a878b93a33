#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include "agent/core/RequiredLiteral.h"

namespace vln {
namespace agent {
namespace naming {
namespace {

struct ExpectedLiteral {
    std::string pattern;
    std::string literal;
};

TEST(RequiredLiteralTest, TakesOnlyTheEscapesAndGroupsItUnderstands) {
    const std::vector<ExpectedLiteral> cases = {
        // Escapes with an operand: the operand is not text of the match, and its length is
        // not known, so nothing is promised.
        {"\\x41BCD", ""},
        {"ab\\x{41}cde", ""},
        {"\\cABCD", ""},
        {"\\0123", ""},
        {"\\o{101}BCD", ""},
        {"\\N{space}abcd", ""},
        {"(a)\\g1bcd", ""},
        {"(a)\\1bcd", ""},
        {"(?<n>a)\\k<n>bcd", ""},
        {"\\pLabcd", ""},
        {"a\\Kbcd", ""},
        {"\\Qa.b\\E", ""},
        {"abcd\\E", ""},
        {"abcd\\", ""},
        {"[\\c]abc]d", ""},
        {"[\\x5D]abcd", ""},
        // Escapes that stand for one known character.
        {"\\(call\\)", "(call)"},
        {"\\ \\#\\-\\/", " #-/"},
        {"tab\\there", "tab\there"},
        {"line\\nend\\r", "line\nend\r"},
        {"bell\\a\\e\\f", "bell\a\x1b\f"},
        {"ab\\.\\*?", "ab."},
        // Escapes that match a class or a position end a run.
        {"\\d+ items\\b", " items"},
        {"abc\\<de", "abc"},
        {"\\`abcd\\'", "abcd"},
        {"[[:alpha:]x]yz", "yz"},
        {"[\\]]abc", "abc"},
        // Groups that keep the options around them; alternation at any depth inside one.
        {"(?:abc|d)efg", "efg"},
        {"((a|b)c|d)efg", "efg"},
        {"(?=ab)cde", "cde"},
        {"(?<!x)abc", "abc"},
        {"(?<name>x)abc", "abc"},
        {"(?i:x)abc", ""},
        {"(?x)abc", ""},
        {"(?#note)abcd", ""},
        {"ab(*ACCEPT)cdef", ""},
        {"(a(*ACCEPT))bcd", ""},
        {"(?1)abc", ""},
        // Counted repetitions, and braces the regex library may read as text.
        {"abc{2}de", "abc"},
        {"abcd{0}e", "abc"},
        {"abcd{0,}e", "abc"},
        {"abc{x|y}", ""},
        {"abc{ 1}", ""},
        {"abcd*?e", "abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.literal, longestRequiredLiteral(c.pattern)) << c.pattern;
    }
}

// A piece of a random pattern and texts it may match; the piece's own text is a further choice.
struct PatternPiece {
    std::string text;
    std::vector<std::string> matching;
};

const std::vector<PatternPiece>& patternPieces() {
    static const std::vector<PatternPiece> pieces = {
        // Plain letters first: random patterns draw them often, so that runs form.
        {"a", {"a"}},
        {"b", {"b"}},
        {"c", {"c"}},
        {"A", {"A"}},
        {"1", {"1"}},
        {" ", {" "}},
        {"#", {"#"}},
        {"-", {"-"}},
        {"\n", {"\n"}},
        {"\xc3\xa9", {"\xc3\xa9"}},
        {".", {"a", "."}},
        {"^", {""}},
        {"$", {"", "\n"}},
        {"|", {""}},
        {"(", {""}},
        {")", {""}},
        {"[", {"a", "["}},
        {"]", {"]"}},
        {"{", {"{"}},
        {"}", {"}"}},
        {"*", {"", "aa"}},
        {"+", {"a"}},
        {"?", {""}},
        {"\\", {"\\"}},
        {"{0,", {""}},
        {"{2}", {"aa"}},
        {"{1,2}", {"a"}},
        {"{,2}", {""}},
        {"{ 1}", {""}},
        {"{0}", {""}},
        {"\\x41", {"A"}},
        {"\\x{42}", {"B"}},
        {"\\x4", {"\x04"}},
        {"\\cA", {"\x01"}},
        {"\\c)", {"i"}},
        {"\\c]", {"\x1d"}},
        {"\\0", {std::string(1, '\0')}},
        {"\\101", {"A"}},
        {"\\o{101}", {"A"}},
        {"\\N{space}", {" "}},
        {"\\N{]}", {"]"}},
        {"\\g1", {"a"}},
        {"\\g{1}", {"a"}},
        {"\\k<n>", {"a"}},
        {"\\1", {"a", ""}},
        {"\\Q", {""}},
        {"\\E", {""}},
        {"\\K", {""}},
        {"\\R", {"\r\n"}},
        {"\\p{L}", {"a"}},
        {"\\pL", {"a"}},
        {"\\v", {"\v"}},
        {"\\h", {" "}},
        {"\\u", {"A"}},
        {"\\_", {"_"}},
        {"(?i)", {""}},
        {"(?x)", {""}},
        {"(?i:", {""}},
        {"(?:", {""}},
        {"(?=", {""}},
        {"(?!", {""}},
        {"(?<=", {""}},
        {"(?<!", {""}},
        {"(?>", {""}},
        {"(?<n>", {""}},
        {"(?#", {""}},
        {"(?|", {""}},
        {"(?1)", {""}},
        {"(?(1)", {""}},
        {"(*ACCEPT)", {""}},
        {"(*SKIP)", {""}},
        {"\\d", {"1"}},
        {"\\w", {"a"}},
        {"\\s", {" "}},
        {"\\W", {" "}},
        {"\\b", {""}},
        {"\\B", {""}},
        {"\\A", {""}},
        {"\\z", {""}},
        {"\\Z", {""}},
        {"\\G", {""}},
        {"\\<", {""}},
        {"\\>", {""}},
        {"\\`", {""}},
        {"\\'", {""}},
        {"\\n", {"\n"}},
        {"\\t", {"\t"}},
        {"\\a", {"\a"}},
        {"\\e", {"\x1b"}},
        {"\\.", {"."}},
        {"\\*", {"*"}},
        {"\\\\", {"\\"}},
        {"\\(", {"("}},
        {"\\)", {")"}},
        {"\\|", {"|"}},
        {"\\{", {"{"}},
        {"\\[", {"["}},
        {"\\]", {"]"}},
        {"\\ ", {" "}},
        {"\\#", {"#"}},
        {"\\/", {"/"}},
        {"[[:alpha:]", {"a"}},
        {"[:", {""}},
        {":]", {""}},
        {"[^", {"b"}},
        {"[]", {"]"}},
        {"[.a.]", {"a"}},
    };
    return pieces;
}

// A text the pattern matches often: each piece as one of the texts it may match or as its own
// text, with random characters around and between.
std::string subjectFor(const std::vector<std::size_t>& pattern, std::mt19937& random) {
    static const std::string noise = "abcA1 .\n(){}[]|\\:";
    std::uniform_int_distribution<std::size_t> anyNoise(0, noise.size() - 1);
    std::bernoulli_distribution addNoise(0.1);
    std::string subject;
    for (const std::size_t index : pattern) {
        if (addNoise(random)) {
            subject += noise[anyNoise(random)];
        }
        const PatternPiece& piece = patternPieces()[index];
        const std::size_t choice = std::uniform_int_distribution<std::size_t>(0, piece.matching.size())(random);
        subject += choice == piece.matching.size() ? piece.text : piece.matching[choice];
    }
    if (addNoise(random)) {
        subject += noise[anyNoise(random)];
    }
    return subject;
}

// Against the regex library itself: whenever a search finds a match, the subject holds the
// literal, so the prefilter never skips a search that would succeed.
TEST(RequiredLiteralTest, EveryMatchOfRandomPatternsHoldsTheLiteral) {
    std::mt19937 random(20260214);
    std::uniform_int_distribution<std::size_t> length(1, 12);
    std::uniform_int_distribution<std::size_t> anyPiece(0, patternPieces().size() - 1);
    std::uniform_int_distribution<std::size_t> letter(0, 3);
    std::bernoulli_distribution plain(0.5);
    int skipped = 0;
    int matchesWithLiteral = 0;
    for (int n = 0; n < 2500; ++n) {
        std::vector<std::size_t> pieces(length(random));
        std::string pattern;
        for (std::size_t& index : pieces) {
            index = plain(random) ? letter(random) : anyPiece(random);
            pattern += patternPieces()[index].text;
        }
        boost::regex expression;
        try {
            expression.assign(pattern, boost::regex::perl);
        } catch (const boost::regex_error&) {
            continue;
        }
        const std::string literal = longestRequiredLiteral(pattern);
        for (int s = 0; s < 8; ++s) {
            const std::string subject = subjectFor(pieces, random);
            bool found = false;
            try {
                found = boost::regex_search(subject, expression);
            } catch (const std::runtime_error&) {
                continue;
            }
            if (!found) {
                continue;
            }
            if (subject.find(literal) == std::string::npos) {
                ++skipped;
                ADD_FAILURE() << "pattern \"" << pattern << "\" matches \"" << subject << "\" without \"" << literal
                              << "\"";
            } else if (!literal.empty()) {
                ++matchesWithLiteral;
            }
            if (skipped >= 10) {
                return;
            }
        }
    }
    EXPECT_EQ(0, skipped);
    // The run is worth something only if many matches had a literal to check.
    EXPECT_GT(matchesWithLiteral, 1000);
}

}  // namespace
}  // namespace naming
}  // namespace agent
}  // namespace vln
