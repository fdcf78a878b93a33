/*
 * Checks how reported exit calls are gathered per type, display name and destination, and handed
 * over as protobuf items when the collector is drained. Table cases feed calls through the
 * fixture, drain once and compare the items as plain structs, while the other tests read single
 * protobuf fields. Conversion of a destination string into an identifier is tested directly,
 * without a collector. The collector reads time and tier from a fake state with a manual clock, so
 * windows change when a test moves that clock and drains.
 */
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/metrics/TopSummaryStatsCollector.h"
#include "tests/support/TestAgentState.h"

namespace vln {
namespace agent {
namespace {

using com::orrisant::ee::dto::pb::TopSummaryStatsItem;
using com::orrisant::ee::dto::pb::TopSummaryStatsItemList;

// A state of tier 77 whose clock stands within a five-minute window.
class FakeSource : public test::TestAgentState {
public:
    // 1700000123456 lies 23456 ms past the window start 1700000100000, a multiple of 300000, so a
    // start that was not cut down would show in the tests.
    FakeSource() {
        agentIdentity->componentId = 77;
        setNow(1700000123456);
    }

    void setNow(std::int64_t millis) { manualClock().setWallMillis(millis); }
};

// One call to reportCall. The time covers the whole report and not a single call: count 4 with 400
// ms adds 4 to the item's count and 400 to its total.
struct Call {
    std::string exitPointName;
    std::string displayName;
    std::string destination;
    std::int64_t count;
    std::int64_t timeMillis;
    // {} in the tables leaves this as nullopt, a call without a snapshot, which is not the same as
    // an empty id.
    std::optional<std::string> snapshotId;
};

// The parts of an item that the statistics decide.
struct Item {
    std::string type;
    std::string detailString;
    std::int32_t count;
    // Count, minimum and maximum have 32 bits and the total has 64, so large reports saturate the
    // first three while the total stays exact.
    std::int32_t minTime;
    std::int32_t maxTime;
    std::int64_t totalTime;
    std::vector<std::string> snapshotIds;

    // Snapshot ids are compared in order, so a case also fails when the right ids come unsorted.
    bool operator==(const Item& o) const {
        return type == o.type && detailString == o.detailString && count == o.count && minTime == o.minTime &&
               maxTime == o.maxTime && totalTime == o.totalTime && snapshotIds == o.snapshotIds;
    }
};

// GoogleTest finds this by argument lookup and prints readable items when a comparison fails,
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Item& i) {
    os << "{" << i.type << ", " << i.detailString << ", count " << i.count << ", min " << i.minTime << ", max "
       << i.maxTime << ", total " << i.totalTime << ", snapshots";
    for (const auto& id : i.snapshotIds) {
        os << " " << id;
    }
    return os << "}";
}

// The values are matched to Item's fields by position. The count and both times share a type, so
// swapping two of them would still compile.
Item summarise(const TopSummaryStatsItem& item) {
    return {item.type(),
            item.detailstring(),
            item.count(),
            item.mintime(),
            item.maxtime(),
            item.totaltime(),
            std::vector<std::string>(item.snapshotids().begin(), item.snapshotids().end())};
}

class TopSummaryStatsTest : public ::testing::Test {
protected:
    void report(const std::vector<Call>& calls) {
        for (const Call& call : calls) {
            collector.reportCall(call.snapshotId, call.exitPointName, call.displayName, call.destination, call.count,
                                 call.timeMillis);
        }
    }

    // The list belongs to the fixture and is reused, which relies on the collector clearing it. A
    // drain also empties the collector, so a second one without new reports gives no items.
    std::vector<Item> drain() {
        collector.getAndResetTopSummaryStats(list);
        std::vector<Item> items;
        for (const auto& item : list.topsummarystatsitemlist()) {
            items.push_back(summarise(item));
        }
        return items;
    }

    // Must stay above the collector: members are built in declaration order, and the collector
    // takes its first window start from this state's clock.
    FakeSource source;
    TopSummaryStatsCollector collector{source};
    TopSummaryStatsItemList list;
};

// The name becomes the test's suffix, so it must be unique and hold only letters, digits or
// underscores.
struct ReportCase {
    const char* name;
    std::vector<Call> calls;
    std::vector<Item> expected;
};

// The parameter comes through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class TopSummaryStatsReportTest : public TopSummaryStatsTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(TopSummaryStatsReportTest, DrainGivesTheExpectedItems) {
    report(GetParam().calls);
    EXPECT_EQ(drain(), GetParam().expected);
}

// Calls read as type, display name, destination, count, time and snapshot id; items as type,
// display name, count, minimum, maximum, total and ids. Expected items stand in output order:
// types ascending, then averages descending. So DB "slow" with 20 ms for one call precedes "fast"
// with 30 ms for two, an average of 15. A report's time enters minimum and maximum undivided: 4
// calls in 400 ms and 2 in 100 ms give minimum 100 and maximum 400. A report below its type's
// threshold adds nothing, not even to the count.
const std::vector<ReportCase> kReportCases = {
    {"DatabaseThresholdIsTenMillis",
     {{"DB", "orders", "305", 1, 9, {}}, {"DB", "orders", "305", 1, 10, {}}},
     {{"DB", "orders", 1, 10, 10, 10, {}}}},
    {"JdbcAndAdoDotNetUseTheDatabaseThreshold",
     {{"JDBC", "a", "1", 1, 10, {}}, {"ADODOTNET", "b", "2", 1, 10, {}}},
     {{"ADODOTNET", "b", 1, 10, 10, 10, {}}, {"JDBC", "a", 1, 10, 10, 10, {}}}},
    {"OtherTypesNeedFiftyMillis",
     {{"HTTP", "svc", "1", 1, 49, {}}, {"HTTP", "svc", "1", 1, 50, {}}},
     {{"HTTP", "svc", 1, 50, 50, 50, {}}}},
    {"TypeNameComparisonIsExact",
     {{"db", "x", "1", 1, 10, {}}, {"db", "x", "1", 1, 49, {}}, {"db", "x", "1", 1, 50, {}}},
     {{"db", "x", 1, 50, 50, 50, {}}}},
    {"ZeroOrNegativeCountIsIgnored", {{"HTTP", "svc", "1", 0, 100, {}}, {"HTTP", "svc", "1", -3, 100, {}}}, {}},
    {"RepeatedKeyAggregates",
     {{"HTTP", "svc", "1", 1, 60, {}}, {"HTTP", "svc", "1", 1, 100, {}}},
     {{"HTTP", "svc", 2, 60, 100, 160, {}}}},
    {"MinimumFollowsLaterFasterCalls",
     {{"HTTP", "svc", "1", 1, 100, {}}, {"HTTP", "svc", "1", 1, 70, {}}, {"HTTP", "svc", "1", 1, 80, {}}},
     {{"HTTP", "svc", 3, 70, 100, 250, {}}}},
    {"AggregatedReportAddsItsCount",
     {{"HTTP", "svc", "1", 4, 400, {}}, {"HTTP", "svc", "1", 2, 100, {}}},
     {{"HTTP", "svc", 6, 100, 400, 500, {}}}},
    {"SnapshotIdsAreSortedAndUnique",
     {{"HTTP", "svc", "1", 1, 60, std::string("guid-b")},
      {"HTTP", "svc", "1", 1, 60, std::nullopt},
      {"HTTP", "svc", "1", 1, 60, std::string("guid-a")},
      {"HTTP", "svc", "1", 1, 60, std::string("guid-b")}},
     {{"HTTP", "svc", 4, 60, 60, 240, {"guid-a", "guid-b"}}}},
    {"SameDestinationDifferentDisplayNamesAreSeparate",
     {{"HTTP", "one", "1", 1, 60, {}}, {"HTTP", "two", "1", 1, 90, {}}},
     {{"HTTP", "two", 1, 90, 90, 90, {}}, {"HTTP", "one", 1, 60, 60, 60, {}}}},
    {"GroupsInAscendingTypeOrderHighestAverageFirst",
     {{"HTTP", "slow", "1", 1, 500, {}},
      {"DB", "fast", "2", 2, 30, {}},
      {"HTTP", "fast", "3", 1, 60, {}},
      {"DB", "slow", "4", 1, 20, {}},
      {"CACHE", "c", "5", 1, 55, {}}},
     {{"CACHE", "c", 1, 55, 55, 55, {}},
      {"DB", "slow", 1, 20, 20, 20, {}},
      {"DB", "fast", 2, 30, 30, 30, {}},
      {"HTTP", "slow", 1, 500, 500, 500, {}},
      {"HTTP", "fast", 1, 60, 60, 60, {}}}},
    {"CountAndTimesSaturateTheirThirtyTwoBitFields",
     {{"HTTP", "huge", "1", 3000000000LL, 5000000000LL, {}}},
     {{"HTTP",
       "huge",
       std::numeric_limits<std::int32_t>::max(),
       std::numeric_limits<std::int32_t>::max(),
       std::numeric_limits<std::int32_t>::max(),
       5000000000LL,
       {}}}},
};

INSTANTIATE_TEST_SUITE_P(Calls, TopSummaryStatsReportTest, ::testing::ValuesIn(kReportCases),
                         [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

// The limit holds for each type separately: of twelve backends in both DB and HTTP, numbers 1 and
// 2 drop out of each, leaving twenty items.
TEST_F(TopSummaryStatsTest, DrainKeepsTheTenHighestAveragesPerType) {
    std::vector<Call> calls;
    for (int i = 1; i <= 12; ++i) {
        // Two calls share 100 * i ms, so the averages are 50 * i. Both types are reported in
        // ascending order, so keeping the first ten seen would fail.
        calls.push_back({"HTTP", "backend-" + std::to_string(i), std::to_string(i), 2, 100 * i, {}});
        calls.push_back({"DB", "db-" + std::to_string(i), std::to_string(i), 1, 10 + i, {}});
    }
    report(calls);

    std::vector<Item> expected;
    // Counts down from 12 to 3 as the highest average comes first, and DB goes before HTTP by type
    // order.
    for (int i = 12; i >= 3; --i) {
        expected.push_back({"DB", "db-" + std::to_string(i), 1, 10 + i, 10 + i, 10 + i, {}});
    }
    for (int i = 12; i >= 3; --i) {
        expected.push_back({"HTTP", "backend-" + std::to_string(i), 2, 100 * i, 100 * i, 100 * i, {}});
    }
    EXPECT_EQ(drain(), expected);
}

// The averages are 1000 and 1001 ms. Comparing them by cross-multiplication gives about 1.6e22,
// while a signed 64-bit integer ends near 9.2e18, so a wrapped product could reverse the order.
// The lower one is reported first so that report order cannot pass for sorting.
TEST_F(TopSummaryStatsTest, AveragesOfLargeTotalsStillOrderCorrectly) {
    // Products of these totals and counts leave the 64-bit range.
    const std::int64_t bigCount = 4000000000LL;
    report({{"HTTP", "lower", "1", bigCount, 4000000000LL * 1000, {}},
            {"HTTP", "higher", "2", bigCount, 4000000000LL * 1001, {}}});
    const auto items = drain();
    // Stops the test here on a wrong size, since the indexing below would otherwise run past the
    // end.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].detailString, "higher");
    EXPECT_EQ(items[1].detailString, "lower");
}

TEST_F(TopSummaryStatsTest, SnapshotIdsStopAtOneThousandButCallsAreStillCounted) {
    for (int i = 0; i < 1005; ++i) {
        char id[16];
        // Padding to four digits makes text order equal number order, so the last id kept is
        // guid-0999 and the five after it are dropped.
        std::snprintf(id, sizeof id, "guid-%04d", i);
        collector.reportCall(std::string(id), "HTTP", "svc", "1", 1, 60);
    }
    const auto items = drain();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].count, 1005);
    ASSERT_EQ(items[0].snapshotIds.size(), 1000u);
    EXPECT_EQ(items[0].snapshotIds.front(), "guid-0000");
    EXPECT_EQ(items[0].snapshotIds.back(), "guid-0999");
}

TEST_F(TopSummaryStatsTest, ItemCarriesWindowTierAndFixedFields) {
    // Set after the fixture has built the collector with tier 77: the item must carry 42, so the
    // tier may not be fixed at construction.
    source.agentIdentity->componentId = 42;
    collector.reportCall(std::nullopt, "HTTP", "svc", "305", 1, 60);
    collector.getAndResetTopSummaryStats(list);
    ASSERT_EQ(list.topsummarystatsitemlist_size(), 1);
    const TopSummaryStatsItem& item = list.topsummarystatsitemlist(0);
    EXPECT_EQ(item.starttime(), 1700000100000);
    EXPECT_EQ(item.fromcomponentid(), 42);
    // An unset field also reads as 0, so presence is checked apart from the value: the roll-up
    // type must be written even though it is 0.
    EXPECT_TRUE(item.has_rolluptype());
    EXPECT_EQ(item.rolluptype(), 0);
    EXPECT_FALSE(item.has_id());
    EXPECT_FALSE(item.has_detailstringid());
    EXPECT_FALSE(item.has_snapshotsmerged());
    EXPECT_FALSE(item.has_applicationid());
    EXPECT_FALSE(item.has_applicationcomponentid());
    EXPECT_FALSE(item.has_applicationcomponentnodeid());
}

// Each has-flag tells whether the field must be present. Where it is false the expected id is 0,
// which is what protobuf returns for an unset number.
struct DestinationCase {
    const char* name;
    std::string destination;
    bool hasEntity;
    std::int64_t entityId;
    bool hasUnresolvedId;
    std::int64_t unresolvedId;
    bool hasComponentId;
    std::int64_t componentId;
    // Compared only when no entity is expected; with an entity the field must be absent
    // altogether.
    bool componentIdentifier;
};

class TopSummaryStatsDestinationTest : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(TopSummaryStatsDestinationTest, ToIdentifierFollowsTheDestination) {
    const DestinationCase& c = GetParam();
    // Only the destination is filled in, as the identifier is all this test looks at; the other
    // arguments merely complete the call.
    TopSummaryStatsCollector::StatsEntry entry;
    entry.destination = c.destination;
    TopSummaryStatsItem item;
    TopSummaryStatsCollector::populateTopSummaryStatsItem(item, 1, "HTTP", entry, 0);
    const auto& id = item.toidentifier();

    EXPECT_EQ(id.has_entitydefinition(), c.hasEntity);
    if (c.hasEntity) {
        EXPECT_EQ(id.entitydefinition().entitytype(), "APPLICATION");
        EXPECT_EQ(id.entitydefinition().entityid(), c.entityId);
        EXPECT_FALSE(id.entitydefinition().has_parent());
        EXPECT_FALSE(id.has_componentidentifier());
    } else {
        EXPECT_EQ(id.componentidentifier(), c.componentIdentifier);
    }
    EXPECT_EQ(id.has_unresolvedbackendcallid(), c.hasUnresolvedId);
    EXPECT_EQ(id.unresolvedbackendcallid(), c.unresolvedId);
    EXPECT_EQ(id.has_componentid(), c.hasComponentId);
    EXPECT_EQ(id.componentid(), c.componentId);
}

// "App:42" gives an application entity with id 42, and "App" without a number still gives one,
// with id 0. The number within the unresolved form becomes the backend call id. Other texts are
// read as a component id: leading blanks are skipped, a sign is accepted and reading stops at the
// first other character, so "  -8x" gives -8. "ExApp:9" does not count as an application and
// starts with no number, so its component id is present but 0.
INSTANTIATE_TEST_SUITE_P(
    Destinations, TopSummaryStatsDestinationTest,
    ::testing::Values(DestinationCase{"Application", "App:42", true, 42, false, 0, false, 0, false},
                      DestinationCase{"ApplicationWithoutId", "App", true, 0, false, 0, false, 0, false},
                      DestinationCase{"Unresolved", "{[UNRESOLVED][17]}", false, 0, true, 17, false, 0, false},
                      DestinationCase{"Component", "305", false, 0, false, 0, true, 305, true},
                      DestinationCase{"ComponentWithBlanksAndSign", "  -8x", false, 0, false, 0, true, -8, true},
                      DestinationCase{"Federated", "ExApp:9", false, 0, false, 0, true, 0, true}),
    [](const ::testing::TestParamInfo<DestinationCase>& info) { return info.param.name; });

TEST_F(TopSummaryStatsTest, WindowStartIsCutToFiveMinutes) {
    EXPECT_EQ(collector.startTime(), 1700000100000);
    // A time exactly on a boundary must stay as it is and not fall back to the previous window. A
    // second collector is built because the first took its start at construction.
    source.setNow(1700000400000);
    TopSummaryStatsCollector exact(source);
    EXPECT_EQ(exact.startTime(), 1700000400000);
}

TEST_F(TopSummaryStatsTest, DrainEmptiesTheCollectorAndStartsANewWindow) {
    // An item left in the list beforehand must be gone after the drain, or the size below would be
    // 3.
    list.add_topsummarystatsitemlist()->set_type("stale");
    collector.reportCall(std::nullopt, "HTTP", "svc", "1", 1, 60);
    collector.reportCall(std::nullopt, "DB", "db", "1", 1, 60);
    EXPECT_EQ(collector.exitPointTypeCount(), 2u);

    // Moves the clock to 1700000423456, inside the next window. The drained items must still carry
    // the old start, while the collector itself moves on to 1700000400000.
    source.manualClock().advance(std::chrono::minutes(5));
    collector.getAndResetTopSummaryStats(list);
    ASSERT_EQ(list.topsummarystatsitemlist_size(), 2);
    EXPECT_EQ(list.topsummarystatsitemlist(0).type(), "DB");
    EXPECT_EQ(list.topsummarystatsitemlist(0).starttime(), 1700000100000);
    EXPECT_EQ(collector.exitPointTypeCount(), 0u);
    EXPECT_EQ(collector.startTime(), 1700000400000);

    // Calls of the new window carry its start and nothing of the previous one.
    collector.reportCall(std::nullopt, "HTTP", "svc", "1", 1, 90);
    collector.getAndResetTopSummaryStats(list);
    ASSERT_EQ(list.topsummarystatsitemlist_size(), 1);
    EXPECT_EQ(list.topsummarystatsitemlist(0).starttime(), 1700000400000);
    EXPECT_EQ(list.topsummarystatsitemlist(0).count(), 1);
    EXPECT_EQ(list.topsummarystatsitemlist(0).totaltime(), 90);

    // With nothing reported since the last drain, the list must come back empty instead of keeping
    // the previous item.
    collector.getAndResetTopSummaryStats(list);
    EXPECT_EQ(list.topsummarystatsitemlist_size(), 0);
}

}  // namespace
}  // namespace agent
}  // namespace vln
