/*
 * Checks which name/value properties SnapshotExitCallProperty writes and how an asynchronous end
 * is recognised among them. The wrapper writes into the SnapshotExitCall it was built on, so the
 * tests read results back from that message through propertiesOf. hasAsyncEnd is static and judges
 * a message alone, without the wrapper that filled it.
 */
#include <cstdint>
#include <locale>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TransactionMonitor.pb.h"
#include "agent/snapshots/SnapshotExitCallProperty.h"
#include "tests/support/GlobalLocale.h"

namespace vln {
namespace agent {
namespace {

using com::orrisant::ee::dto::pb::SnapshotExitCall;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs propertiesOf(const SnapshotExitCall& exitCall) {
    // Order and duplicates are kept, so one comparison covers the count, order and text of the
    // properties.
    Pairs pairs;
    for (const auto& property : exitCall.properties()) {
        pairs.emplace_back(property.name(), property.value());
    }
    return pairs;
}

TEST(SnapshotExitCallPropertyTest, PropertiesAreAppendedInOrderOfTheCalls) {
    SnapshotExitCall exitCall;
    SnapshotExitCallProperty properties(exitCall);
    properties.addStartTime(1700000000123);
    properties.addAsyncStart();
    properties.addNameValuePair("k", "v");
    properties.addNameValuePair("k", "v");
    properties.addAsyncEnd();
    // The two async calls add two properties each and the others one, so five calls give seven
    // entries. The repeated pair shows that adding never replaces an earlier property of the same
    // name.
    EXPECT_EQ(propertiesOf(exitCall), (Pairs{{"Start Time", "1700000000123"},
                                             {"Asynchronous", "Yes"},
                                             {"ExitName", "AsyncStart"},
                                             {"k", "v"},
                                             {"k", "v"},
                                             {"Asynchronous", "Yes"},
                                             {"ExitName", "AsyncEnd"}}));
    EXPECT_TRUE(SnapshotExitCallProperty::hasAsyncEnd(exitCall));
}

TEST(SnapshotExitCallPropertyTest, StartTimeIsPlainDigitsWhateverTheGlobalLocale) {
    // Must be in force before addStartTime runs: a stream formatting with this global locale would
    // group the digits of 1234567.
    const test::GlobalLocale grouping(std::locale(std::locale::classic(), new test::DecimalCommaAndDottedThousands));
    SnapshotExitCall exitCall;
    SnapshotExitCallProperty properties(exitCall);
    properties.addStartTime(1234567);
    properties.addStartTime(-42);
    EXPECT_EQ(propertiesOf(exitCall), (Pairs{{"Start Time", "1234567"}, {"Start Time", "-42"}}));
}

TEST(SnapshotExitCallPropertyTest, OnlyTheExactAsyncEndMarkCounts) {
    // Each list misses the mark in one way: nothing at all, another value, the case of the name,
    // the case of the value, a trailing space, or name and value swapped.
    const std::vector<Pairs> withoutEnd = {
        {},
        {{"ExitName", "AsyncStart"}},
        {{"exitname", "AsyncEnd"}},
        {{"ExitName", "asyncend"}},
        {{"ExitName", "AsyncEnd "}},
        {{"AsyncEnd", "ExitName"}},
    };
    for (const auto& pairs : withoutEnd) {
        SnapshotExitCall exitCall;
        SnapshotExitCallProperty properties(exitCall);
        for (const auto& [name, value] : pairs) {
            properties.addNameValuePair(name, value);
        }
        EXPECT_FALSE(SnapshotExitCallProperty::hasAsyncEnd(exitCall)) << exitCall.ShortDebugString();
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
