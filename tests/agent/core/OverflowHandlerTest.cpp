/*
 * Drives the overflow handlers through a TestAgentState, whose clock, time skew, node properties,
 * log and event registry the tests set or read directly. The handlers work in two steps: calls
 * during a minute note refusals, then reportOverflow() turns them into at most one event and
 * begins the next minute. So the tests bring the counters to a limit, ask or notify, report, and
 * often report again to see that nothing was carried over. The last test puts both handlers behind
 * an OverflowReporter, which calls its handlers in the order they were registered.
 */
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentEventData.pb.h"
#include "agent/core/AgentState.h"
#include "agent/core/EventRegistry.h"
#include "agent/core/MetricOverflowHandler.h"
#include "agent/core/OverflowHandler.h"
#include "agent/core/OverflowReporter.h"
#include "agent/core/SnapshotOverflowHandler.h"
#include "tests/support/TestAgentState.h"

namespace vln {
namespace agent {
namespace {

using test::TestAgentState;

// Wall-clock milliseconds at which the test state begins, and so the start of the first reported
// minute.
constexpr std::int64_t kStart = TestAgentState::kStart;
constexpr std::int64_t kMinute = 60000;

// ---------------------------------------------------------------------------------------------
// Snapshot limits

struct SnapshotCase {
    // Also becomes the test's name through the generator below, so it must be unique and hold only
    // letters, digits and underscores.
    const char* name;
    // Applied once the handler exists, so these rows also show that a later update still reaches
    // its limits.
    std::vector<std::pair<std::string, std::string>> properties;
    // BT_SNAPSHOT_NONE in the rows that start nothing; their three counts are 0.
    BTSnapshotType startedType;
    int startedLastMinute;  // started before the minute began and still running
    int startedThisMinute;
    int stoppedThisMinute;
    // The answer of the handler's queue callback. A full queue refuses originating and continuing
    // snapshots but not error ones.
    bool queueFull;
    BTSnapshotType checked;
    bool allowed;
    // Empty as well for refusals that no counter caused: a full queue or BT_SNAPSHOT_NONE.
    std::string debugLine;  // empty: no overflow line
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a failed row;
// otherwise it would dump the struct's bytes.
void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.name; }

class SnapshotLimitTest : public ::testing::TestWithParam<SnapshotCase> {};

// Starts are counted without asking canStartSnapshot() first, so a row can place the counters
// freely: 20 starts and 19 stops leave 20 for the minute and 1 concurrent, although 20 ran at once
// against a maximum of 10.
TEST_P(SnapshotLimitTest, DecidesAndCountsRefusals) {
    const SnapshotCase& c = GetParam();
    TestAgentState state;
    bool queueFull = c.queueFull;
    SnapshotOverflowHandler handler(state, [&queueFull] { return queueFull; });
    for (const auto& property : c.properties) {
        state.updateProperty(property.first, property.second);
    }
    // The reset that follows takes these out of the minute's count but leaves them in the
    // concurrent one, so 10 of them read as "0 (max 20) concurrent 10 (max 10)".
    for (int i = 0; i < c.startedLastMinute; ++i) {
        handler.startedSnapshot(c.startedType);
    }
    handler.resetPerMinCounters();
    for (int i = 0; i < c.startedThisMinute; ++i) {
        handler.startedSnapshot(c.startedType);
    }
    for (int i = 0; i < c.stoppedThisMinute; ++i) {
        handler.stoppedSnapshot(c.startedType);
    }
    // Constructing the handler logs its property registrations; dropping them leaves only what the
    // check below writes.
    state.capturedLog().clear();

    EXPECT_EQ(c.allowed, handler.canStartSnapshot(c.checked));

    if (c.debugLine.empty()) {
        EXPECT_TRUE(state.capturedLog().lines().empty());
    } else {
        ASSERT_EQ(1u, state.capturedLog().lines().size());
        EXPECT_EQ(LogLevel::DEBUG, state.capturedLog().lines()[0].level);
        EXPECT_EQ(c.debugLine, state.capturedLog().lines()[0].message);
    }
    // The check above is the only one made, so a refusal must be counted exactly once, whatever
    // its reason, and an allowed start must give no event.
    handler.reportOverflow();
    const auto events = state.takeEvents();
    if (c.allowed) {
        EXPECT_TRUE(events.empty());
    } else {
        ASSERT_EQ(1u, events.size());
        // A find() result of 0 means the summary begins with this text; the counter values behind
        // it differ from row to row.
        EXPECT_EQ(0u, events[0].summary().find("Global callgraph limit reached 1 times in last 1 minutes."));
    }
}

// A start is refused once a counter has reached its maximum. ContinuingBelowLimits has 100 + 99 =
// 199 of 200 concurrent and 99 of 100 this minute, so one more is allowed.
// ContinuingConcurrentLimit raises the per-minute limit to 1000, because its 200 starts in one
// minute would otherwise be past the limit of 100 too and would not test the concurrent limit
// alone.
const SnapshotCase kSnapshotCases[] = {
    {"OriginatingBelowLimits", {}, BT_SNAPSHOT_ORIGINATING, 0, 9, 0, false, BT_SNAPSHOT_ORIGINATING, true, ""},
    {"EleventhConcurrentOriginating",
     {},
     BT_SNAPSHOT_ORIGINATING,
     0,
     10,
     0,
     false,
     BT_SNAPSHOT_ORIGINATING,
     false,
     "Originating snapshot overflow 10 (max 20) concurrent 10 (max 10)"},
    {"TwentyFirstOriginatingOfTheMinute",
     {},
     BT_SNAPSHOT_ORIGINATING,
     0,
     20,
     19,
     false,
     BT_SNAPSHOT_ORIGINATING,
     false,
     "Originating snapshot overflow 20 (max 20) concurrent 1 (max 10)"},
    {"ConcurrentOriginatingSpanMinutes",
     {},
     BT_SNAPSHOT_ORIGINATING,
     10,
     0,
     0,
     false,
     BT_SNAPSHOT_ORIGINATING,
     false,
     "Originating snapshot overflow 0 (max 20) concurrent 10 (max 10)"},
    {"OriginatingWhileQueueFull", {}, BT_SNAPSHOT_NONE, 0, 0, 0, true, BT_SNAPSHOT_ORIGINATING, false, ""},
    {"ContinuingBelowLimits", {}, BT_SNAPSHOT_CONTINUING, 100, 99, 0, false, BT_SNAPSHOT_CONTINUING, true, ""},
    {"HundredAndFirstContinuingOfTheMinute",
     {},
     BT_SNAPSHOT_CONTINUING,
     0,
     100,
     100,
     false,
     BT_SNAPSHOT_CONTINUING,
     false,
     "Continuing snapshot overflow 100 (max 100) concurrent 0 (max 200)"},
    {"ContinuingConcurrentLimit",
     {{"max-continuing-snapshots-per-minute", "1000"}},
     BT_SNAPSHOT_CONTINUING,
     0,
     200,
     0,
     false,
     BT_SNAPSHOT_CONTINUING,
     false,
     "Continuing snapshot overflow 200 (max 1000) concurrent 200 (max 200)"},
    {"ContinuingWhileQueueFull", {}, BT_SNAPSHOT_NONE, 0, 0, 0, true, BT_SNAPSHOT_CONTINUING, false, ""},
    {"FifthErrorOfTheMinute", {}, BT_SNAPSHOT_ERROR, 0, 4, 0, false, BT_SNAPSHOT_ERROR, true, ""},
    {"SixthErrorOfTheMinute",
     {},
     BT_SNAPSHOT_ERROR,
     0,
     5,
     0,
     false,
     BT_SNAPSHOT_ERROR,
     false,
     "Error snapshot overflow 5 (max 5)"},
    {"ErrorsOfThePreviousMinuteDoNotCount", {}, BT_SNAPSHOT_ERROR, 5, 0, 0, false, BT_SNAPSHOT_ERROR, true, ""},
    {"ErrorWhileQueueFull", {}, BT_SNAPSHOT_NONE, 0, 0, 0, true, BT_SNAPSHOT_ERROR, true, ""},
    {"NoneIsAlwaysRefused", {}, BT_SNAPSHOT_NONE, 0, 0, 0, false, BT_SNAPSHOT_NONE, false, ""},
    {"PropertyLowersErrorLimit",
     {{"max-error-snapshots-per-minute", "1"}},
     BT_SNAPSHOT_ERROR,
     0,
     1,
     0,
     false,
     BT_SNAPSHOT_ERROR,
     false,
     "Error snapshot overflow 1 (max 1)"},
    {"PropertyZeroStopsOriginating",
     {{"max-snapshots-per-minute", "0"}},
     BT_SNAPSHOT_NONE,
     0,
     0,
     0,
     false,
     BT_SNAPSHOT_ORIGINATING,
     false,
     "Originating snapshot overflow 0 (max 0) concurrent 0 (max 10)"},
    {"PropertyRaisesConcurrentOriginating",
     {{"max-originating-concurrent-snapshots", "11"}},
     BT_SNAPSHOT_ORIGINATING,
     10,
     0,
     0,
     false,
     BT_SNAPSHOT_ORIGINATING,
     true,
     ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotLimitTest, ::testing::ValuesIn(kSnapshotCases),
                         [](const ::testing::TestParamInfo<SnapshotCase>& info) { return info.param.name; });

class SnapshotOverflowHandlerTest : public ::testing::Test {
protected:
    // The handler's stream output, the same list of counters that ends the event's summary.
    std::string trackers() const {
        std::ostringstream text;
        text << handler;
        return text.str();
    }

    // The order matters: the handler is built from the state and a callback that reads queueFull
    // through this, so both are declared before it and destroyed after it.
    TestAgentState state;
    bool queueFull = false;
    SnapshotOverflowHandler handler{state, [this] { return queueFull; }};
};

TEST_F(SnapshotOverflowHandlerTest, RegistersItsFiveLimitsWithDefaults) {
    const std::vector<std::string> expected = {
        "Register node property max-originating-concurrent-snapshots: 10",
        "Register node property max-snapshots-per-minute: 20",
        "Register node property max-continuing-concurrent-snapshots: 200",
        "Register node property max-continuing-snapshots-per-minute: 100",
        "Register node property max-error-snapshots-per-minute: 5",
    };
    std::vector<std::string> registrations;
    for (const auto& message : state.capturedLog().messages()) {
        // With position 0, rfind() can match only at the start of the message, which makes this a
        // prefix test.
        if (message.rfind("Register node property ", 0) == 0) {
            registrations.push_back(message);
        }
    }
    // After the state's own metric limit.
    ASSERT_EQ(expected.size() + 1, registrations.size());
    EXPECT_EQ(expected, std::vector<std::string>(registrations.begin() + 1, registrations.end()));
}

// No counter reaches a limit here; the three refusals come from the full queue alone. An error
// snapshot counts for its minute but not as concurrent, so 3 originating and 1 continuing give a
// total of 4.
TEST_F(SnapshotOverflowHandlerTest, MinuteWithRefusalsGivesOneEventAndResetsPerMinuteCounters) {
    for (int i = 0; i < 3; ++i) {
        handler.startedSnapshot(BT_SNAPSHOT_ORIGINATING);
    }
    handler.startedSnapshot(BT_SNAPSHOT_CONTINUING);
    handler.startedSnapshot(BT_SNAPSHOT_ERROR);
    queueFull = true;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(handler.canStartSnapshot(BT_SNAPSHOT_ORIGINATING));
    }
    const std::string expectedSummary =
        "Global callgraph limit reached 3 times in last 1 minutes. Limit trackers for current minute: "
        "total concurrent snapshots=4, originating concurrent snapshots=3, orignating snapshots this minute=3, "
        "continuing snapshots this minute=1, continuing concurrent snapshots=1, error snapshots this minute=1";
    // The skew changes after the handler took the start of its window, so the two ends of the
    // event are taken under different skews.
    state.manualClock().setWallMillis(kStart + kMinute);
    state.setTimeSkew(2000);
    state.capturedLog().clear();

    handler.reportOverflow();

    const auto lines = state.capturedLog().lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(LogLevel::INFO, lines.back().level);
    EXPECT_EQ(expectedSummary, lines.back().message);
    ASSERT_EQ(1u, state.eventRegistry->numEventsInCurrentWindow());
    const auto events = state.takeEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("INFO", events[0].notificationseverity());
    EXPECT_EQ("VELANOR_INTERNAL_DIAGNOSTICS", events[0].type());
    EXPECT_EQ(expectedSummary, events[0].summary());
    EXPECT_EQ("SNAPSHOT_COUNTER", events[0].subtype());
    // Both ends of the minute on the controller's clock as each was taken, the skew counted once:
    // the start before the skew changed.
    EXPECT_EQ(kStart, events[0].timestamp());
    EXPECT_EQ(kStart + kMinute + 2000, events[0].endtime());

    // The reset comes after the summary is built: the per-minute counts fall from 3, 1 and 1 to 0,
    // while the concurrent counts stay because those snapshots have not stopped.
    EXPECT_EQ(
        "total concurrent snapshots=4, originating concurrent snapshots=3, orignating snapshots this minute=0, "
        "continuing snapshots this minute=0, continuing concurrent snapshots=1, error snapshots this minute=0",
        trackers());
    handler.reportOverflow();
    EXPECT_EQ(0u, state.eventRegistry->numEventsInCurrentWindow());
}

// Each snapshot stops at once, so only the per-minute count reaches its limit of 20. The next
// start is allowed only if the report reset that count even though it had no refusal to tell.
TEST_F(SnapshotOverflowHandlerTest, QuietMinuteAddsNoEventButResetsAndMovesTheWindow) {
    for (int i = 0; i < 20; ++i) {
        handler.startedSnapshot(BT_SNAPSHOT_ORIGINATING);
        handler.stoppedSnapshot(BT_SNAPSHOT_ORIGINATING);
    }
    state.manualClock().setWallMillis(kStart + kMinute);
    handler.reportOverflow();
    EXPECT_EQ(0u, state.eventRegistry->numEventsInCurrentWindow());
    EXPECT_TRUE(handler.canStartSnapshot(BT_SNAPSHOT_ORIGINATING));

    // This type is refused whatever the counters hold, which makes it a simple way to record one
    // refusal.
    EXPECT_FALSE(handler.canStartSnapshot(BT_SNAPSHOT_NONE));
    state.manualClock().setWallMillis(kStart + 2 * kMinute);
    handler.reportOverflow();
    const auto events = state.takeEvents();
    ASSERT_EQ(1u, events.size());
    // The window begins at the previous report, not at kStart, although that report added no
    // event.
    EXPECT_EQ(kStart + kMinute, events[0].timestamp());
    EXPECT_EQ(kStart + 2 * kMinute, events[0].endtime());
}

// The filler events use up the registry's window, so the handler's own event finds no room. The
// report must forget the refusal all the same, or it would be told in a later minute.
TEST_F(SnapshotOverflowHandlerTest, RefusedEventStillResetsTheMinute) {
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(state.eventRegistry->addEvent<false>(velanor::pb::Agent::INFO, "AGENT_EVENT", "filler"));
    }
    EXPECT_FALSE(handler.canStartSnapshot(BT_SNAPSHOT_NONE));
    handler.reportOverflow();
    // Makes room again, so a refusal that was kept would show up as an event in the next report.
    state.takeEvents();

    handler.reportOverflow();
    EXPECT_EQ(0u, state.eventRegistry->numEventsInCurrentWindow());
}

TEST_F(SnapshotOverflowHandlerTest, StopsNeverTakeConcurrentCountersBelowZero) {
    handler.stoppedSnapshot(BT_SNAPSHOT_ORIGINATING);
    handler.stoppedSnapshot(BT_SNAPSHOT_CONTINUING);
    handler.stoppedSnapshot(BT_SNAPSHOT_ERROR);
    handler.stoppedSnapshot(BT_SNAPSHOT_NONE);
    EXPECT_EQ(0u, trackers().find("total concurrent snapshots=0, originating concurrent snapshots=0,"));

    // One start must give exactly 1; a count that the unmatched stops had taken below zero would
    // show something else here.
    handler.startedSnapshot(BT_SNAPSHOT_CONTINUING);
    EXPECT_EQ(0u, trackers().find("total concurrent snapshots=1,"));
}

// ---------------------------------------------------------------------------------------------
// Metric limit

struct MetricCase {
    const char* name;
    int notifications;
    const char* limitUpdate;  // null: default
    // 0 or 1, however many notifications came in.
    int events;
    const char* summary;
};

void PrintTo(const MetricCase& c, std::ostream* os) { *os << c.name; }

class MetricOverflowTest : public ::testing::TestWithParam<MetricCase> {};

TEST_P(MetricOverflowTest, OneErrorEventPerMinuteWithRefusals) {
    const MetricCase& c = GetParam();
    TestAgentState state;
    // The handler is tied to this managed property, so the update to 42 below reaches its summary
    // although the handler was built before it.
    const NodeProperty& limit =
        state.nodePropertiesManager->registerNodeProperty("velanor.agent.metricLimits", 5000, kSwitchRange);
    MetricOverflowHandler handler(state, limit);
    if (c.limitUpdate != nullptr) {
        state.updateProperty("velanor.agent.metricLimits", c.limitUpdate);
    }
    for (int i = 0; i < c.notifications; ++i) {
        handler.notifyOverflow();
    }

    handler.reportOverflow();
    const auto events = state.takeEvents();
    ASSERT_EQ(static_cast<std::size_t>(c.events), events.size());
    if (c.events == 1) {
        EXPECT_EQ("ERROR", events[0].notificationseverity());
        EXPECT_EQ("AGENT_METRIC_REG_LIMIT_REACHED", events[0].type());
        EXPECT_EQ(c.summary, events[0].summary());
        // Unlike the snapshot event, this one carries neither a subtype nor an end time.
        EXPECT_FALSE(events[0].has_subtype());
        EXPECT_FALSE(events[0].has_endtime());
    }

    // The first report used up the notifications, so a second one has nothing to tell.
    handler.reportOverflow();
    EXPECT_EQ(0u, state.eventRegistry->numEventsInCurrentWindow());
}

const MetricCase kMetricCases[] = {
    {"QuietMinute", 0, nullptr, 0, ""},
    {"OneRefusal", 1, nullptr, 1, "Metric registration limit of 5000 reached"},
    {"FiveRefusals", 5, nullptr, 1, "Metric registration limit of 5000 reached"},
    {"LimitFromController", 2, "42", 1, "Metric registration limit of 42 reached"},
};

INSTANTIATE_TEST_SUITE_P(Cases, MetricOverflowTest, ::testing::ValuesIn(kMetricCases),
                         [](const ::testing::TestParamInfo<MetricCase>& info) { return info.param.name; });

TEST(MetricOverflowHandlerTest, RefusedEventStillClearsTheFlag) {
    TestAgentState state;
    NodeProperty limit(5000, kSwitchRange);
    MetricOverflowHandler handler(state, limit);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(state.eventRegistry->addEvent<false>(velanor::pb::Agent::INFO, "AGENT_EVENT", "filler"));
    }
    handler.notifyOverflow();
    handler.reportOverflow();
    // Shows that the event really was dropped, so the empty registry at the end is due to the
    // cleared flag.
    EXPECT_TRUE(state.capturedLog().contains("Dropping event as the max number of events per time window"));
    state.takeEvents();

    handler.reportOverflow();
    EXPECT_EQ(0u, state.eventRegistry->numEventsInCurrentWindow());
}

// ---------------------------------------------------------------------------------------------
// Reporter

class RecordingHandler : public OverflowHandler {
public:
    // Keeps a reference to the caller's list, which must outlive the handler. Handlers sharing one
    // list record the order in which they were called.
    RecordingHandler(const AgentState& state, std::string name, std::vector<std::string>& calls)
        : OverflowHandler(state), name_(std::move(name)), calls_(calls) {}

    void reportOverflow() override { calls_.push_back(name_); }

private:
    const std::string name_;
    std::vector<std::string>& calls_;
};

TEST(OverflowReporterTest, ReportsEveryHandlerInRegistrationOrder) {
    TestAgentState state;
    std::vector<std::string> calls;
    NodeProperty limit(5000, kSwitchRange);
    // Declared after the state, the list and the limit that its handlers refer to, so it is
    // destroyed before them.
    OverflowReporter reporter;
    // With no handler registered, a report must simply do nothing.
    reporter.reportOverflows();

    // The returned reference has the concrete type and must stay valid as more handlers are added:
    // this one is called again at the end, after three further registrations.
    auto& first = reporter.registerOverflowHandler<RecordingHandler>(state, "first", calls);
    auto& metrics = reporter.registerOverflowHandler<MetricOverflowHandler>(state, limit);
    auto& snapshots = reporter.registerOverflowHandler<SnapshotOverflowHandler>(state, [] { return false; });
    reporter.registerOverflowHandler<RecordingHandler>(state, "last", calls);
    metrics.notifyOverflow();
    EXPECT_FALSE(snapshots.canStartSnapshot(BT_SNAPSHOT_NONE));

    reporter.reportOverflows();

    EXPECT_EQ((std::vector<std::string>{"first", "last"}), calls);
    const auto events = state.takeEvents();
    ASSERT_EQ(2u, events.size());
    // The list shows the first and last handlers; the order of the events shows that the two
    // between them also ran in turn.
    EXPECT_EQ("AGENT_METRIC_REG_LIMIT_REACHED", events[0].type());
    EXPECT_EQ("VELANOR_INTERNAL_DIAGNOSTICS", events[1].type());

    first.reportOverflow();
    EXPECT_EQ((std::vector<std::string>{"first", "last", "first"}), calls);
}

}  // namespace
}  // namespace agent
}  // namespace vln
