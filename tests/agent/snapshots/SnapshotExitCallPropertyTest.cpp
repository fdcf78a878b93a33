#include <cstdint>
#include <locale>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TransactionMonitor.pb.h"
#include "agent/snapshots/SnapshotExitCallProperty.h"

namespace vln {
namespace agent {
namespace {

using com::orrisant::ee::dto::pb::SnapshotExitCall;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs propertiesOf(const SnapshotExitCall& exitCall) {
    Pairs pairs;
    for (auto const& property : exitCall.properties()) {
        pairs.emplace_back(property.name(), property.value());
    }
    return pairs;
}

// Groups digits by threes with a dot, as several national locales do.
struct DottedThousands : std::numpunct<char> {
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

class GlobalLocale {
public:
    explicit GlobalLocale(const std::locale& locale) : previous_(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

TEST(SnapshotExitCallPropertyTest, PropertiesAreAppendedInOrderOfTheCalls) {
    SnapshotExitCall exitCall;
    SnapshotExitCallProperty properties(exitCall);
    properties.addStartTime(1700000000123);
    properties.addAsyncStart();
    properties.addNameValuePair("k", "v");
    properties.addNameValuePair("k", "v");
    properties.addAsyncEnd();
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
    const GlobalLocale grouping(std::locale(std::locale::classic(), new DottedThousands));
    SnapshotExitCall exitCall;
    SnapshotExitCallProperty properties(exitCall);
    properties.addStartTime(1234567);
    properties.addStartTime(-42);
    EXPECT_EQ(propertiesOf(exitCall), (Pairs{{"Start Time", "1234567"}, {"Start Time", "-42"}}));
}

TEST(SnapshotExitCallPropertyTest, OnlyTheExactAsyncEndMarkCounts) {
    const std::vector<Pairs> withoutEnd = {
        {},
        {{"ExitName", "AsyncStart"}},
        {{"exitname", "AsyncEnd"}},
        {{"ExitName", "asyncend"}},
        {{"ExitName", "AsyncEnd "}},
        {{"AsyncEnd", "ExitName"}},
    };
    for (auto const& pairs : withoutEnd) {
        SnapshotExitCall exitCall;
        SnapshotExitCallProperty properties(exitCall);
        for (auto const& [name, value] : pairs) {
            properties.addNameValuePair(name, value);
        }
        EXPECT_FALSE(SnapshotExitCallProperty::hasAsyncEnd(exitCall)) << exitCall.ShortDebugString();
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
