/*
 * Checks a set of named properties through its public interface: naming, look-up, iteration,
 * printing, equality, hashing and copying. Several tests feed name/value pairs through build and
 * compare what iterated or printed gives back, so they see the order as well as the content.
 * Well-known names fill numbered slots while other names are kept beside them, and the case tables
 * mix both kinds because look-up treats them differently. The hash tests compute the expected hash
 * on their own, so a changed hash fails here even when equal sets still hash alike.
 */
#include "agent/backends/IdentifyingProperties.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered_set.hpp>

namespace vln {
namespace agent {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs are added in vector order, so when two names differ only in case the later value wins.
// Tests rely on this when they pass {"host", "a"} before {"HOST", "b"}.
IdentifyingProperties build(const Pairs& pairs) {
    IdentifyingProperties properties;
    for (const auto& pair : pairs) {
        properties.addProperty(pair.first, pair.second);
    }
    return properties;
}

std::string printed(const IdentifyingProperties& properties) {
    std::ostringstream os;
    os << properties;
    return os.str();
}

// Comparing the returned vector with an expected one checks order and length too, so a missing,
// extra or misplaced property fails.
Pairs iterated(const IdentifyingProperties& properties) {
    Pairs pairs;
    for (const auto& property : properties) {
        pairs.emplace_back(property.first, property.second);
    }
    return pairs;
}

TEST(IdentifyingPropertiesTest, WellKnownNamesMapBothWays) {
    // The texts are spelt out because they do not follow from the constants: some have a space,
    // some an underscore, and VLN_ID_PROP_BUCKET reads "BUCKET NAME".
    const std::vector<std::pair<vln_identifying_property, std::string>> table = {
        {VLN_ID_PROP_HOST, "HOST"},
        {VLN_ID_PROP_PORT, "PORT"},
        {VLN_ID_PROP_DATABASE, "DATABASE"},
        {VLN_ID_PROP_SERVER_POOL, "SERVER POOL"},
        {VLN_ID_PROP_URL, "URL"},
        {VLN_ID_PROP_QUERY_STRING, "QUERY STRING"},
        {VLN_ID_PROP_ENDPOINT, "ENDPOINT"},
        {VLN_ID_PROP_BUCKET, "BUCKET NAME"},
        {VLN_ID_PROP_CLUSTER, "CLUSTER NAME"},
        {VLN_ID_PROP_KEYSPACE, "KEYSPACE"},
        {VLN_ID_PROP_DATACENTER, "DATA CENTER"},
        {VLN_ID_PROP_RACK, "RACK"},
        {VLN_ID_PROP_VENDOR, "VENDOR"},
        {VLN_ID_PROP_DESTINATION_NAME, "DESTINATION_NAME"},
        {VLN_ID_PROP_DESTINATION_TYPE, "DESTINATION_TYPE"},
        {VLN_ID_PROP_ROUTING_KEY, "ROUTING KEY"},
        {VLN_ID_PROP_EXCHANGE, "EXCHANGE"},
        {VLN_ID_PROP_SERVICE, "SERVICE"},
    };
    for (const auto& entry : table) {
        EXPECT_EQ(IdentifyingProperties::propertyToString(entry.first), entry.second);
        EXPECT_EQ(IdentifyingProperties::stringToProperty(entry.second), entry.first) << entry.second;
    }
}

TEST(IdentifyingPropertiesTest, OtherNamesAndNumbers) {
    // Matching is exact in case and spacing. "host" gives VLN_ID_PROP_OTHER here although
    // addProperty("host", ...) fills the HOST slot, because adding upper-cases the name first and
    // stringToProperty does not.
    for (const std::string name : {"host", "Host", "SERVER_POOL", "DESTINATION NAME", "NAME", "", "HOST "}) {
        EXPECT_EQ(IdentifyingProperties::stringToProperty(name), VLN_ID_PROP_OTHER) << '"' << name << '"';
    }
    // A number without a name gives an empty text and no exception, unlike subscripting a set with
    // 20, which throws in SlotNumbers.
    for (const std::size_t number : {0, 19, 20, 1000}) {
        EXPECT_EQ(IdentifyingProperties::propertyToString(number), "") << number;
    }
}

TEST(IdentifyingPropertiesTest, AddingUpperCasesTheNameAndKeepsTheValue) {
    const struct {
        const char* label;
        Pairs added;
        Pairs expected;
    } cases[] = {
        {"later value replaces earlier in any case", {{"host", "a"}, {"HOST", "b"}}, {{"HOST", "b"}}},
        {"other name upper-cased", {{"Name", "MiXed"}}, {{"NAME", "MiXed"}}},
        {"other name replaced in any case", {{"queue", "a"}, {"QuEuE", "b"}}, {{"QUEUE", "b"}}},
        {"well-known name with a space", {{"server pool", "p"}}, {{"SERVER POOL", "p"}}},
        {"underscore form is another name", {{"server_pool", "p"}}, {{"SERVER_POOL", "p"}}},
        {"non-letters unchanged", {{"x-1.y", "v"}}, {{"X-1.Y", "v"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iterated(build(c.added)), c.expected) << c.label;
    }
}

TEST(IdentifyingPropertiesTest, IteratesAndPrintsSlotsThenOtherNamesInByteOrder) {
    // The pairs are added out of order and in mixed case, so the expected order can come neither
    // from insertion nor from the names as given.
    const auto properties =
        build({{"zeta", "1"}, {"PORT", "80"}, {"_x", "2"}, {"alpha", "3"}, {"9", "4"}, {"host", "h"}, {"URL", "/u"}});
    // Slots come first in slot order, then other names by the bytes of their upper-cased form: '9'
    // is 0x39, 'A' 0x41, 'Z' 0x5A and '_' 0x5F. Sorting the lower-case names would put _x before
    // alpha, since 'a' is 0x61.
    EXPECT_EQ(
        iterated(properties),
        (Pairs{{"HOST", "h"}, {"PORT", "80"}, {"URL", "/u"}, {"9", "4"}, {"ALPHA", "3"}, {"ZETA", "1"}, {"_X", "2"}}));
    EXPECT_EQ(printed(properties), "{HOST=h PORT=80 URL=/u 9=4 ALPHA=3 ZETA=1 _X=2}");
    EXPECT_EQ(printed(IdentifyingProperties()), "{}");
}

TEST(IdentifyingPropertiesTest, MissingVersusEmpty) {
    const auto properties = build({{"HOST", ""}, {"Name", ""}, {"PORT", "80"}, {"QUEUE", "q"}});
    const struct {
        const char* name;
        bool present;
        const char* value;
    } cases[] = {
        {"HOST", false, ""},                            // set, but empty: a well-known property reads as missing
        {"NAME", true, ""},                             // another name is present as soon as it is there
        {"Name", false, ""},                            // look-ups take the name as given
        {"PORT", true, "80"},    {"port", false, ""},   // lower case is another name, and not there
        {"DATABASE", false, ""},                        // never set
        {"QUEUE", true, "q"},    {"TOPIC", false, ""},  // missing other name reads as empty
    };
    for (const auto& c : cases) {
        EXPECT_EQ(properties.hasProperty(c.name), c.present) << c.name;
        // The std::string makes this a look-up by name; SlotNumbers covers the subscript that
        // takes a slot number.
        EXPECT_EQ(properties[std::string(c.name)], c.value) << c.name;
    }
    // HOST is printed although hasProperty denies it: an empty value still occupies its slot, and
    // only the presence check treats it as missing.
    EXPECT_EQ(printed(properties), "{HOST= PORT=80 NAME= QUEUE=q}");
}

TEST(IdentifyingPropertiesTest, SlotNumbers) {
    const auto properties = build({{"host", "h"}});
    EXPECT_EQ(properties[VLN_ID_PROP_HOST], "h");
    EXPECT_EQ(properties[VLN_ID_PROP_PORT], "");
    // VLN_ID_PROP_OTHER stands for no single property, so reading it gives an empty text, as an
    // unset slot does.
    EXPECT_EQ(properties[VLN_ID_PROP_OTHER], "");
    try {
        properties[20];
        // FAIL records the failure and leaves the test, so a subscript that returns instead of
        // throwing cannot pass unnoticed.
        FAIL() << "no exception for slot 20";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "bitset::test");
    }
}

TEST(IdentifyingPropertiesTest, EqualityAndHashAgree) {
    // Equality looks at which entries are held, not at hasProperty: a HOST set to "" reads as
    // missing yet makes the set differ from an empty one. "SERVER POOL" fills a slot while
    // "SERVER_POOL" is another name, so equal values do not make those two sets equal.
    const struct {
        const char* label;
        Pairs lhs;
        Pairs rhs;
        bool equal;
    } cases[] = {
        {"both empty", {}, {}, true},
        {"insertion order does not matter",
         {{"HOST", "h"}, {"PORT", "1"}, {"A", "x"}, {"B", "y"}},
         {{"b", "y"}, {"port", "1"}, {"a", "x"}, {"host", "h"}},
         true},
        {"replaced value equals the last one", {{"HOST", "a"}, {"host", "b"}}, {{"HOST", "b"}}, true},
        {"value case matters for other names", {{"NAME", "abc"}}, {{"NAME", "ABC"}}, false},
        {"value case matters for well-known names", {{"HOST", "abc"}}, {{"HOST", "ABC"}}, false},
        {"empty well-known value is not an empty set", {{"HOST", ""}}, {}, false},
        {"empty other value is not an empty set", {{"NAME", ""}}, {}, false},
        {"space and underscore forms differ", {{"SERVER POOL", "p"}}, {{"SERVER_POOL", "p"}}, false},
        {"different slots", {{"HOST", "x"}}, {{"PORT", "x"}}, false},
        {"extra other name", {{"A", "1"}}, {{"A", "1"}, {"B", "2"}}, false},
        {"same other value under another name", {{"A", "1"}}, {{"B", "1"}}, false},
    };
    for (const auto& c : cases) {
        const auto lhs = build(c.lhs);
        const auto rhs = build(c.rhs);
        EXPECT_EQ(lhs == rhs, c.equal) << c.label;
        // The reversed comparison catches a check that walks one side only: every entry of {A=1}
        // is also in {A=1, B=2}, yet the two sets differ.
        EXPECT_EQ(rhs == lhs, c.equal) << c.label;
        // Unequal sets may share a hash, so only equal ones are checked.
        if (c.equal) {
            EXPECT_EQ(hash_value(lhs), hash_value(rhs)) << c.label;
        }
    }
}

// The hash of each text combines its bytes, widened as signed chars, from a seed of 0; the set
// combines the hash of each name and then of each value in iteration order.
std::uint64_t combine(std::uint64_t seed, std::uint64_t k) {
    // The arithmetic is unsigned and wraps modulo 2^64. Because of the final addition a zero still
    // changes the seed: combine(0, 0) is 0xE6546B64, not 0.
    constexpr std::uint64_t m = 0xC6A4A7935BD1E995ULL;
    k *= m;
    k ^= k >> 47;
    k *= m;
    seed ^= k;
    seed *= m;
    return seed + 0xE6546B64ULL;
}

// An empty text hashes to the untouched seed, 0.
std::uint64_t textHash(const std::string& text) {
    std::uint64_t seed = 0;
    for (const char c : text) {
        // Whether plain char is signed depends on the platform, so the casts fix it. Byte 0xE9
        // becomes -23 and then 0xFFFFFFFFFFFFFFE9; widening it unsigned would give 0xE9 and
        // another hash.
        seed = combine(seed, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c))));
    }
    return seed;
}

TEST(IdentifyingPropertiesTest, HashCombinesNameAndValueHashesInOrder) {
    // The pairs must stand in the set's iteration order, slots before other names, because the
    // loop below combines them as listed. The byte 0xE9 exercises the sign extension and the empty
    // value a text hash of 0.
    const Pairs pairs = {{"HOST", "h\xE9"}, {"NAME", ""}};
    std::uint64_t expected = 0;
    for (const auto& pair : pairs) {
        // The inner call adds the name and the outer one the value; swapping them would give
        // another hash.
        expected = combine(combine(expected, textHash(pair.first)), textHash(pair.second));
    }
    EXPECT_EQ(hash_value(build(pairs)), expected);
    EXPECT_EQ(hash_value(IdentifyingProperties()), 0u);
}

// Copies share their texts until one changes, the copy or the set it was copied from: the change
// stays with that set, and each hash, once made, follows its own set's texts.
TEST(IdentifyingPropertiesTest, ACopyChangesAloneAndKeepsItsHashTrue) {
    const IdentifyingProperties original = build({{"HOST", "h"}, {"NAME", "n"}});
    // The hash is made before any copy is taken, so a copy that went on using its source's hash
    // after a change would show.
    const std::size_t originalHash = hash_value(original);
    const struct {
        const char* label;
        Pairs added;
        Pairs expected;
    } cases[] = {
        {"replaced slot", {{"host", "other"}}, {{"HOST", "other"}, {"NAME", "n"}}},
        {"new slot", {{"PORT", "80"}}, {{"HOST", "h"}, {"PORT", "80"}, {"NAME", "n"}}},
        {"replaced other name", {{"name", "m"}}, {{"HOST", "h"}, {"NAME", "m"}}},
        {"new other name", {{"QUEUE", "q"}}, {{"HOST", "h"}, {"NAME", "n"}, {"QUEUE", "q"}}},
    };
    for (const auto& c : cases) {
        IdentifyingProperties copy = original;
        EXPECT_EQ(copy, original) << c.label;
        // This also makes the copy's own hash before addProperty runs, so the check after the
        // change proves that the old hash was dropped.
        EXPECT_EQ(hash_value(copy), originalHash) << c.label;
        for (const auto& pair : c.added) {
            copy.addProperty(pair.first, pair.second);
        }
        EXPECT_EQ(iterated(copy), c.expected) << c.label;
        // A set built afresh has no earlier hash to carry over, which makes it the reference for
        // the changed copy.
        EXPECT_EQ(hash_value(copy), hash_value(build(c.expected))) << c.label;
        EXPECT_EQ(iterated(original), (Pairs{{"HOST", "h"}, {"NAME", "n"}})) << c.label;
        EXPECT_EQ(hash_value(original), originalHash) << c.label;
    }
    // The other direction: here the set that was copied from changes, and the copy must keep the
    // old texts.
    IdentifyingProperties source = build({{"HOST", "h"}});
    const IdentifyingProperties copied = source;
    source.addProperty("PORT", "80");
    EXPECT_EQ(iterated(copied), (Pairs{{"HOST", "h"}}));
    EXPECT_EQ(iterated(source), (Pairs{{"HOST", "h"}, {"PORT", "80"}}));
    IdentifyingProperties empty;
    EXPECT_TRUE(empty.empty());
    // Assigning over an empty set must bring the properties across, not only copy construction.
    empty = original;
    EXPECT_FALSE(empty.empty());
}

TEST(IdentifyingPropertiesTest, ServesAsHashedKey) {
    // The default hasher, boost::hash, finds hash_value by argument-dependent look-up, and keys
    // are compared with ==, so this works only while both agree.
    boost::unordered_set<IdentifyingProperties> keys;
    EXPECT_TRUE(keys.insert(build({{"host", "h"}, {"NAME", "n"}})).second);
    // The same properties in another order and case form the same key, so the insertion is
    // refused. The next set lacks NAME and is a new key, which makes two in all.
    EXPECT_FALSE(keys.insert(build({{"name", "n"}, {"HOST", "h"}})).second);
    EXPECT_TRUE(keys.insert(build({{"HOST", "h"}})).second);
    EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
}  // namespace agent
}  // namespace vln
