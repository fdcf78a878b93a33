/*
 * Pins the hash values and the printed text of stack traces to fixed expected results. An element
 * hashes its class, method, file and line from a seed, a trace combines its elements in order, and
 * textOf streams a single frame to check how missing parts are left out.
 */
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/snapshots/StackTrace.h"

namespace vln {
namespace agent {
namespace {

std::string textOf(const MethodInfo& frame) {
    std::ostringstream out;
    out << frame;
    return out.str();
}

TEST(StackTraceTest, TheControllersExampleTraceHashesAndPrintsAsItKeepsIt) {
    const StackTraceElement frame("A", "b", "c", 1);
    EXPECT_EQ(0x47602536817e1716ULL, frame.generateHashCode(13));

    const StackTrace trace({frame});
    EXPECT_EQ(3370007629U, trace.hashCode());
    EXPECT_EQ("    at A.b c:1\n", trace.toString());
}

TEST(StackTraceTest, TextsHashByteByByteAsSignedCharacters) {
    // Only the class name is set: the element hash is hash("abc") * 31^3 for seed 0, which pins
    // the string hash itself.
    const std::uint64_t abc = 0x591bb2c715e44a7bULL;
    // There is one factor of 31 for each part after the class name; those parts are empty or 0 and
    // add nothing. The unsigned product wraps modulo 2^64.
    EXPECT_EQ(abc * 31 * 31 * 31, StackTraceElement("abc", "", "", 0).generateHashCode(0));
    // A byte above 0x7f counts as negative, so it differs from its unsigned reading.
    EXPECT_NE(StackTraceElement("\xe9", "", "", 0).generateHashCode(0),
              StackTraceElement("\x69", "", "", 0).generateHashCode(0));
    // A negative line is sign-extended, not wrapped to 32 bits.
    EXPECT_EQ(static_cast<std::uint64_t>(-1), StackTraceElement("", "", "", -1).generateHashCode(0));
}

// The value 0 marks the empty trace; the next test requires at least 1 from traces that have
// elements.
TEST(StackTraceTest, EmptyTraceHasNoHashAndNoText) {
    const StackTrace empty({});
    EXPECT_EQ(0U, empty.hashCode());
    EXPECT_EQ("", empty.toString());
}

TEST(StackTraceTest, HashStaysWithinOneToTheModulusAndDependsOnOrder) {
    const StackTraceElement a("A", "b", "c", 1);
    const StackTraceElement d("D", "e", "f", 2);
    // The last list holds a default element, which must still hash to at least 1.
    for (const auto& elements : {std::vector<StackTraceElement>{a}, {a, d}, {d, a}, {StackTraceElement()}}) {
        const std::uint32_t hash = StackTrace(elements).hashCode();
        EXPECT_GE(hash, 1U);
        EXPECT_LE(hash, 4294967295U);
    }
    EXPECT_NE(StackTrace({a, d}).hashCode(), StackTrace({d, a}).hashCode());
    EXPECT_EQ("    at A.b c:1\n    at D.e f:2\n", StackTrace({a, d}).toString());
}

// A file is followed by its line only when that is 0 or more: 0 prints f:0, while -5 prints just
// the file. With no file the line is dropped and (Unknown Source) takes its place.
TEST(StackTraceTest, FramePrintsOnlyThePartsItHas) {
    struct Case {
        MethodInfo frame;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"Main", "run", "main", 42}, "Main.run main:42"},
        {{"", "", "a", 3}, "a:3"},
        {{"", "", "", 3}, "(Unknown Source)"},
        {{"Cls", "", "", -1}, "Cls (Unknown Source)"},
        {{"", "run", "f", 0}, "run f:0"},
        {{"C", "m", "f", -5}, "C.m f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, textOf(c.frame));
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
