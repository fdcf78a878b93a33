/*
 * Pins the rules of utf8::string and its helpers byte by byte: which sequences are accepted, how
 * strings are joined, compared, hashed and printed, and how text is cut to a byte limit. One
 * validity table drives both utf8::isValid and the constructors, so the two cannot drift apart
 * unnoticed. Rejections go through invalidArgumentText, which turns an exception into text that
 * EXPECT_EQ can compare.
 */
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>
#include <boost/functional/hash.hpp>

#include "agent/core/Utf8String.h"

namespace vln {
namespace agent {
namespace {

const std::string kInvalidText = "The provided string contains invalid UTF-8 characters.";
const std::string kInvalidByteText = "The provided character is not a valid UTF-8 single byte.";

// Takes unsigned values because a braced list of char would reject 0xC3 as a narrowing conversion
// where char is signed; the cast keeps the low eight bits.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string s;
    for (const unsigned v : values) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

struct Utf8Case {
    const char* label;
    std::string text;
    bool valid;
};

// Runs the callable and returns the what() text of the std::invalid_argument it throws.
template <typename F>
std::string invalidArgumentText(F&& f) {
    // The fallback text matches neither expected message, so a callable that does not throw fails
    // the caller's comparison. An exception of an unrelated type passes through and fails the test
    // in GoogleTest.
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no exception";
}

// Many rows sit in pairs on either side of a limit. E0 9F BF would decode to U+07FF, which fits in
// two bytes, so it is overlong, while E0 A0 80 is U+0800 and valid. ED A0 80 would be the
// surrogate U+D800, and F4 90 80 80 would be U+110000, one past the last code point.
TEST(Utf8ValidityTest, WellFormedAndMalformedSequences) {
    const Utf8Case cases[] = {
        {"empty", "", true},
        {"nul byte", std::string(1, '\0'), true},
        {"ascii", "plain text", true},
        {"two-byte", bytes({0xC3, 0xA9}), true},
        {"lowest two-byte", bytes({0xC2, 0x80}), true},
        {"three-byte after E0", bytes({0xE0, 0xA0, 0x80}), true},
        {"last before surrogates", bytes({0xED, 0x9F, 0xBF}), true},
        {"after surrogates", bytes({0xEE, 0x80, 0x80}), true},
        {"U+FFFF", bytes({0xEF, 0xBF, 0xBF}), true},
        {"U+10000", bytes({0xF0, 0x90, 0x80, 0x80}), true},
        {"four-byte F1", bytes({0xF1, 0x80, 0x80, 0x80}), true},
        {"U+10FFFF", bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},
        {"mixed", "a" + bytes({0xC3, 0xA9}) + "b" + bytes({0xF0, 0x9F, 0x98, 0x80}) + "c", true},
        {"truncated two-byte", bytes({0xC3}), false},
        {"bad continuation", bytes({0xC3, 0x28}), false},
        {"truncated three-byte", bytes({0xE1, 0x80}), false},
        {"truncated four-byte", bytes({0xF0, 0x90, 0x80}), false},
        {"truncated then ascii", bytes({0xE1, 0x80}) + "a", false},
        {"stray continuation", bytes({0x80}), false},
        {"stray continuation after ascii", "ab" + bytes({0xBF}), false},
        {"overlong C0", bytes({0xC0, 0x80}), false},
        {"overlong C1", bytes({0xC1, 0xBF}), false},
        {"overlong E0", bytes({0xE0, 0x80, 0x80}), false},
        {"overlong E0 9F", bytes({0xE0, 0x9F, 0xBF}), false},
        {"overlong F0", bytes({0xF0, 0x80, 0x80, 0x80}), false},
        {"overlong F0 8F", bytes({0xF0, 0x8F, 0xBF, 0xBF}), false},
        {"high surrogate", bytes({0xED, 0xA0, 0x80}), false},
        {"low surrogate", bytes({0xED, 0xBF, 0xBF}), false},
        {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), false},
        {"F5 lead", bytes({0xF5, 0x80, 0x80, 0x80}), false},
        {"FF byte", "a" + bytes({0xFF}), false},
        {"FE byte", bytes({0xFE}), false},
        {"five-byte form", bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), false},
        // Runs of eight ASCII bytes are passed over whole: what follows a run, or ends in one,
        // is still checked.
        {"ascii words", "sixteen bytes ok", true},
        {"character across a word's end", "seven b" + bytes({0xC3, 0xA9}) + "eight by", true},
        {"four-byte after a word", "eight by" + bytes({0xF0, 0x9F, 0x98, 0x80}), true},
        {"stray continuation after a word", "eight by" + bytes({0x80}), false},
        {"truncated at a word's end", "seven b" + bytes({0xE1}), false},
        {"lead byte then an ascii word", bytes({0xC3}) + "eight by", false},
        {"invalid byte after two words", "sixteen bytes ok" + bytes({0xFF}), false},
        {"bad continuation in a word", "abc" + bytes({0xE1, 0x80}) + "abc", false},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.valid, utf8::isValid(c.text));
        if (c.valid) {
            EXPECT_EQ(c.text, utf8::string(c.text).data());
            EXPECT_EQ(c.text, utf8::string(std::string(c.text)).data());
        } else {
            EXPECT_EQ(kInvalidText, invalidArgumentText([&] { utf8::string s(c.text); }));
            EXPECT_EQ(kInvalidText, invalidArgumentText([&] { utf8::string s(std::string(c.text)); }));
            // A C string ends at its first NUL, so a row whose bad bytes came after one would look
            // valid through c_str().
            if (c.text.find('\0') == std::string::npos) {
                EXPECT_EQ(kInvalidText, invalidArgumentText([&] { utf8::string s(c.text.c_str()); }));
            }
        }
    }
}

TEST(Utf8StringTest, ObserversAndEmbeddedNul) {
    const utf8::string empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_STREQ("", empty.c_str());

    // The explicit length keeps all three bytes; built from the literal alone, the string would
    // end at the NUL and hold one.
    const std::string withNul("a\0b", 3);
    const utf8::string s(withNul);
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(3u, s.data().size());
}

TEST(Utf8StringTest, AppendingASingleByte) {
    utf8::string a("a");
    a += 'b';
    a += '\0';
    EXPECT_EQ(std::string("ab\0", 3), a.data());

    utf8::string unchanged("a");
    // C3 opens a two-byte character and cannot stand alone, so += refuses it with the single-byte
    // message. The next check shows that a failed append leaves the string as it was.
    EXPECT_EQ(kInvalidByteText, invalidArgumentText([&] { unchanged += static_cast<char>(0xC3); }));
    EXPECT_EQ("a", unchanged);

    unchanged += utf8::string(bytes({0xC3, 0xA9}));
    EXPECT_EQ("a" + bytes({0xC3, 0xA9}), unchanged.data());
}

TEST(Utf8StringTest, ConcatenationValidatesTheJoinedBytes) {
    const utf8::string a("a");
    const char lead = static_cast<char>(0xC3);
    const std::string continuation = bytes({0xA9});

    EXPECT_EQ("ab", a + 'b');
    EXPECT_EQ("ba", 'b' + a);
    EXPECT_EQ("abc", a + "bc");
    EXPECT_EQ("bca", "bc" + a);
    EXPECT_EQ("abc", a + std::string("bc"));
    EXPECT_EQ("bca", std::string("bc") + a);
    EXPECT_EQ("aa", a + a);
    EXPECT_EQ("ab", utf8::string("a") + utf8::string("b"));

    EXPECT_EQ(bytes({0xC3, 0xA9}) + "a", std::string(bytes({0xC3, 0xA9})) + a);
    // The joined bytes are 61 C3, cut off after the lead byte, then C3 61, where a letter sits in
    // the continuation's place; with A9 they hold a stray continuation. Even for a single char the
    // message is the whole-text one, unlike +=.
    EXPECT_EQ(kInvalidText, invalidArgumentText([&] { a + lead; }));
    EXPECT_EQ(kInvalidText, invalidArgumentText([&] { lead + a; }));
    EXPECT_EQ(kInvalidText, invalidArgumentText([&] { a + continuation.c_str(); }));
    EXPECT_EQ(kInvalidText, invalidArgumentText([&] { continuation.c_str() + a; }));
    EXPECT_EQ(kInvalidText, invalidArgumentText([&] { a + std::string(continuation); }));
    EXPECT_EQ(kInvalidText, invalidArgumentText([&] { std::string(1, lead) + a; }));
}

TEST(Utf8StringTest, ComparisonOrderAndOutput) {
    const utf8::string abc("abc");
    EXPECT_TRUE(abc == utf8::string("abc"));
    EXPECT_TRUE(abc == std::string("abc"));
    EXPECT_TRUE(std::string("abc") == abc);
    EXPECT_TRUE(abc == "abc");
    EXPECT_TRUE("abc" == abc);
    EXPECT_FALSE(abc == "abd");
    EXPECT_FALSE(abc == "ab");

    const utf8::string accented(bytes({0xC3, 0xA9}));
    // The last two rows need bytes compared as unsigned: 7E and 7F are below C3 (195), but as a
    // signed char C3 is -61 and would sort first. The second and third rows put a prefix before
    // the longer string.
    const struct {
        utf8::string lhs;
        utf8::string rhs;
    } ordered[] = {{"abc", "abd"}, {"ab", "abc"}, {"", "a"}, {"~~~", accented}, {"\x7F", accented}};
    for (const auto& c : ordered) {
        SCOPED_TRACE(c.lhs.data() + " < " + c.rhs.data());
        EXPECT_TRUE(c.lhs < c.rhs);
        EXPECT_FALSE(c.rhs < c.lhs);
    }

    std::ostringstream os;
    os << accented;
    EXPECT_EQ(accented.data(), os.str());
}

TEST(Utf8StringTest, Hashes) {
    const utf8::string s("name");
    EXPECT_EQ(std::hash<std::string>()("name"), std::hash<utf8::string>()(s));
    const std::string raw = "name";
    // The unqualified hash_value is the function boost::hash finds by argument-dependent lookup,
    // and it has to match hash_range over the same characters.
    EXPECT_EQ(boost::hash_range(raw.begin(), raw.end()), hash_value(s));

    // The second "a" equals the first in hash and value, so three entries leave two.
    std::unordered_set<utf8::string> names{"a", "b", "a"};
    EXPECT_EQ(2u, names.size());
}

}  // namespace
}  // namespace agent
}  // namespace vln

namespace vln {
namespace agent {
namespace {

// The limit counts bytes, not characters, and the result may be shorter than it. For two
// three-byte characters and a limit of 5, the cut would fall inside the second, which is dropped
// whole, leaving 3 bytes.
TEST(Utf8TruncateTest, KeepsWholeCharactersOnly) {
    struct Case {
        std::string text;
        std::size_t maxBytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abcdef", 3, "abc"},
        {"a\xC3\xA9", 2, "a"},  // two-byte character cut after its lead byte
        {"a\xC3\xA9", 3, "a\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // three-byte character cut inside
        {"\xF0\x9F\x98\x80x", 3, ""},                     // four-byte character cut inside
        {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
        {"", 0, ""},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) {
        const std::string result = utf8::truncate(c.text, c.maxBytes);
        EXPECT_EQ(result, c.expected) << "max " << c.maxBytes;
        EXPECT_TRUE(utf8::isValid(result));
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
