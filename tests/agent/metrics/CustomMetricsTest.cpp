/*
 * Drives a MetricRegistry as its host would and checks the handles, registration requests, minute
 * rollups and log lines that come back. A metric starts out pending when added; it shows up in the
 * request, gets an id through the controller's answer, and only then puts an element in the rollup
 * until it is removed. The fixture wraps each of these stages in a helper, and the helpers share
 * one registry and one captured log. Table-driven scripts cover the sequences of calls, while the
 * single tests cover log texts, limits, foreign handles, ownership of the path and concurrent
 * reports.
 */
#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "agent/core/OverflowReporter.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/MetricRegistry.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MetricRegistrationAnswer.h"
#include "tests/support/TestAgentState.h"

namespace vln {
namespace agent {
namespace metrics {
namespace {

using com::orrisant::ee::dto::pb::RawMetricIdentifier;
using test::CapturingLogger;
using velanor::pb::Agent::MetricDataRequest;
using velanor::pb::Agent::MetricRegistrationRequest;

using T = MetricTimeRollupType;
using C = MetricClusterRollupType;
using H = MetricHoleHandlingType;

// Streams the handle as a const void*, so that the text can be compared with the ids in the
// registry's log lines.
std::string pointerText(const void* handle) {
    std::ostringstream text;
    text << handle;
    return text.str();
}

// The agent state as far as the registry and its overflow handler see it.
class RegistryState : public test::TestAgentState {
public:
    using TestAgentState::TestAgentState;

    // The limit goes in as property text, the same way as any other setting. Tests set it before
    // the additions it has to stop.
    void setMetricLimit(const std::string& value) { updateProperty("velanor.agent.metricLimits", value); }

    // Reduces the events to their summaries, so a test can compare the whole list at once and an
    // unexpected extra event fails it too.
    std::vector<std::string> takeEventSummaries() {
        std::vector<std::string> summaries;
        for (const auto& event : takeEvents()) {
            summaries.push_back(event.summary());
        }
        return summaries;
    }
};

// One identifier of a registration request: path and the three rollup texts.
using Identifier = std::tuple<std::string, std::string, std::string, std::string>;

// One element of the metric upload: id, sum, count, min, max, current.
using Element = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

// Holds the agent state and the registry under test. Helpers that read the registry sort their
// results, so expectations do not depend on the order in which it keeps its metrics.
class CustomMetricsTest : public ::testing::Test {
protected:
    // Makes a new string on each call, so two additions of one path agree in content but not in
    // pointer. Gives null when the registry refuses the metric. The aggregator is fixed; tests
    // that need another one call addMetric themselves.
    void* add(const std::string& path, T timeRollup = T::AVERAGE, C clusterRollup = C::INDIVIDUAL,
              H holeHandling = H::REGULAR_COUNTER) {
        return registry_->addMetric(std::make_shared<const std::string>(path), MetricAggregatorType::AVERAGE,
                                    timeRollup, clusterRollup, holeHandling);
    }

    // Fills a fresh request with what is still pending. Metrics already accepted or refused by an
    // answer, and removed ones, are not in it.
    std::vector<Identifier> requested() const {
        MetricRegistrationRequest body;
        registry_->registerMetrics(body);
        std::vector<Identifier> identifiers;
        for (const RawMetricIdentifier& identifier : body.metricstoregister()) {
            identifiers.emplace_back(identifier.name(), identifier.timerolluptype(), identifier.clusterrolluptype(),
                                     identifier.holetype());
        }
        // Expected lists are compared by position and must be in this order too: kLatency comes
        // before kQueue, as 'L' sorts before 'Q'.
        std::sort(identifiers.begin(), identifiers.end());
        return identifiers;
    }

    // Plays the controller's reply: accepted pairs a path with the id it gets, refused lists paths
    // alone. Metrics are matched by path, so a path without a metric may be named, as a script
    // below does after a removal.
    void answer(const std::vector<std::pair<std::string, std::int64_t>>& accepted,
                const std::vector<std::string>& refused = {}) {
        registry_->onMetricsRegistered(test::metricRegistrationAnswer(accepted, refused));
    }

    // Starts from an empty list, so its size is the number of containers the registry holds,
    // pending ones included.
    std::list<MetricContainer*> containers() const {
        std::list<MetricContainer*> list;
        registry_->collectMetricContainers(list);
        return list;
    }

    // One minute rollup of every custom metric, as the metric upload makes it; sorted by id.
    std::vector<Element> rollup() const {
        // Each call ends a minute for the containers: values reported before it do not show in the
        // next rollup. A pending or refused metric has a container but adds no element, so the
        // result can be shorter than containers().
        MetricDataRequest request;
        for (MetricContainer* container : containers()) {
            container->onRollup(request);
        }
        std::vector<Element> elements;
        for (const auto& metric : request.data()) {
            elements.emplace_back(metric.metricid(), metric.sum(), metric.count(), metric.min(), metric.max(),
                                  metric.current());
        }
        std::sort(elements.begin(), elements.end());
        return elements;
    }

    // Wants exactly one line whose whole text equals the message. Tests clear the log first where
    // earlier steps would have left other or equal lines.
    void expectLine(LogLevel level, const std::string& message) {
        std::vector<CapturingLogger::Line> found;
        for (const auto& line : state_.capturedLog().lines()) {
            if (line.message == message) {
                found.push_back(line);
            }
        }
        // Has to stop the helper here, since front() on an empty vector is undefined. It leaves
        // only the helper; the calling test runs on, marked as failed.
        ASSERT_EQ(1u, found.size()) << message;
        EXPECT_EQ(level, found.front().level) << message;
        EXPECT_EQ(AGENT_CHANNEL, found.front().channel) << message;
    }

    // Must stay the first member: the reference below points into it and the registry is built on
    // it. Members are destroyed in reverse order, so the registry also goes before the state.
    RegistryState state_;
    OverflowReporter& overflowReporter_ = *state_.overflowReporter;
    // A registry of the test's own beside the state's, so that a test can replace it.
    std::unique_ptr<MetricRegistry> registry_ = std::make_unique<MetricRegistry>(state_);
};

// A table case is a script of calls on one registry with what each should give.
enum class Op { ADD, REPORT, REMOVE, ANSWER, EXPECT_REQUEST, EXPECT_ROLLUP };

// One flat record for all operations. The builder functions below fill in the fields their
// operation reads and leave the others at their defaults.
struct Step {
    Op op = Op::ADD;
    std::string path;
    T timeRollup = T::AVERAGE;
    C clusterRollup = C::INDIVIDUAL;
    H holeHandling = H::REGULAR_COUNTER;
    // False means that the ADD must give a null handle.
    bool accepted = true;
    std::size_t metric = 0;             // the n-th ADD of the script
    std::optional<std::size_t> sameAs;  // an ADD that must give the handle of that earlier ADD
    std::int64_t value = 0;
    std::vector<std::pair<std::string, std::int64_t>> registered;
    std::vector<std::string> refused;
    std::vector<Identifier> identifiers;
    std::vector<Element> elements;
};

Step added(const std::string& path, T timeRollup = T::AVERAGE, C clusterRollup = C::INDIVIDUAL,
           H holeHandling = H::REGULAR_COUNTER) {
    Step step;
    step.op = Op::ADD;
    step.path = path;
    step.timeRollup = timeRollup;
    step.clusterRollup = clusterRollup;
    step.holeHandling = holeHandling;
    return step;
}

// The null handle still takes a number in the script, so later ADDs count on from it.
Step refusedAdd(const std::string& path) {
    Step step;
    step.op = Op::ADD;
    step.path = path;
    step.accepted = false;
    return step;
}

// Adding a path that has a custom metric gives that metric's handle.
Step addedAgain(const std::string& path, std::size_t metric) {
    // Takes a number of its own as well: after added(kQueue) and addedAgain(kQueue, 0), report(1,
    // 4) goes through the second entry, which holds the same handle as entry 0.
    Step step = added(path);
    step.sameAs = metric;
    return step;
}

Step report(std::size_t metric, std::int64_t value) {
    Step step;
    step.op = Op::REPORT;
    step.metric = metric;
    step.value = value;
    return step;
}

// The handle stays in the script's list after the removal, so the numbers of other metrics do not
// shift.
Step remove(std::size_t metric) {
    Step step;
    step.op = Op::REMOVE;
    step.metric = metric;
    return step;
}

Step answer(std::vector<std::pair<std::string, std::int64_t>> registered, std::vector<std::string> refused = {}) {
    Step step;
    step.op = Op::ANSWER;
    step.registered = std::move(registered);
    step.refused = std::move(refused);
    return step;
}

// List the identifiers in sorted order, as requested() returns them. An empty list states that
// nothing is pending.
Step expectRequest(std::vector<Identifier> identifiers) {
    Step step;
    step.op = Op::EXPECT_REQUEST;
    step.identifiers = std::move(identifiers);
    return step;
}

// List the elements by ascending id. Running the step also ends the minute, so a second
// expectRollup sees only what was reported in between.
Step expectRollup(std::vector<Element> elements) {
    Step step;
    step.op = Op::EXPECT_ROLLUP;
    step.elements = std::move(elements);
    return step;
}

// The name becomes part of the test's name, so it has to be unique in the suite and made of
// letters, digits and underscores.
struct ScriptCase {
    const char* name;
    std::vector<Step> steps;
};

// GoogleTest prints the parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ScriptCase& c) { return os << c.name; }

// Adds the parameter through WithParamInterface, because the fixture already derives from Test and
// TestWithParam would bring in a second Test base.
class CustomMetricScriptTest : public CustomMetricsTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(CustomMetricScriptTest, RegistersAndRollsUpAsScripted) {
    // Gets one entry per ADD, null and repeated handles included, so that a step's metric number
    // is an index into it.
    std::vector<void*> handles;
    std::size_t number = 0;
    for (const Step& step : GetParam().steps) {
        // Steps count from 1 in failure messages, while metric numbers count from 0.
        SCOPED_TRACE("step " + std::to_string(++number));
        switch (step.op) {
            case Op::ADD:
                handles.push_back(add(step.path, step.timeRollup, step.clusterRollup, step.holeHandling));
                EXPECT_EQ(step.accepted, handles.back() != nullptr);
                if (step.sameAs) {
                    // Runs after the push, and at() throws on a number that no ADD has reached
                    // yet, so a mistyped script fails instead of reading past the end.
                    EXPECT_EQ(handles.at(*step.sameAs), handles.back());
                }
                break;
            case Op::REPORT:
                registry_->reportMetric(handles.at(step.metric), step.value);
                break;
            case Op::REMOVE:
                registry_->removeMetric(handles.at(step.metric));
                break;
            case Op::ANSWER:
                // Inside the fixture the member function hides the Step builder of the same name,
                // so this is the call that reaches the registry.
                answer(step.registered, step.refused);
                break;
            case Op::EXPECT_REQUEST:
                EXPECT_EQ(step.identifiers, requested());
                break;
            case Op::EXPECT_ROLLUP:
                EXPECT_EQ(step.elements, rollup());
                break;
        }
    }
    // A report through a handle the registry does not know logs an error with these words. Scripts
    // are meant to use known handles, so a metric lost on the way shows up here even if no rollup
    // follows.
    EXPECT_FALSE(state_.capturedLog().contains("invalid metric"));
}

const std::string kQueue = "Custom Metrics|Orders|Queue depth";
const std::string kLatency = "Custom Metrics|Orders|Latency (ms)";

// In the averaging case the reports 3, 9 and -2 give sum 10, count 3, min -2, max 9 and current
// -2; the next minute gives zeros. In the discarding case the first rollup drops the 5 while the
// metric is pending. The 6 also comes before the answer but no rollup lies between, so it joins
// the 8: sum 14, count 2. A refused path keeps its handle while the metric exists, yet once
// removed it cannot be added again, whereas the path of a removed pending metric can.
INSTANTIATE_TEST_SUITE_P(
    Scripts, CustomMetricScriptTest,
    ::testing::Values(
        ScriptCase{"PathAndRollupTextsAsGiven",
                   {added(kQueue, T::SUM, C::COLLECTIVE, H::RATE_COUNTER), added(kLatency),
                    // The controller knows no current-value rollup: it registers as a sum.
                    added("Custom Metrics|Pool size", T::CURRENT, C::INDIVIDUAL, H::RATE_COUNTER),
                    expectRequest({{kLatency, "AVERAGE", "INDIVIDUAL", "REGULAR_COUNTER"},
                                   {kQueue, "SUM", "COLLECTIVE", "RATE_COUNTER"},
                                   {"Custom Metrics|Pool size", "SUM", "INDIVIDUAL", "RATE_COUNTER"}})}},
        ScriptCase{"ValuesAreAveragedOnceRegistered",
                   {added(kQueue), answer({{kQueue, 41}}), report(0, 3), report(0, 9), report(0, -2),
                    expectRollup({Element{41, 10, 3, -2, 9, -2}}),
                    // A registered metric still sends its first empty minutes.
                    expectRollup({Element{41, 0, 0, 0, 0, 0}})}},
        ScriptCase{"ReportsBeforeTheAnswerAreDiscardedAtEachRollup",
                   {added(kQueue), report(0, 5), expectRollup({}), report(0, 6), answer({{kQueue, 7}}), report(0, 8),
                    expectRollup({Element{7, 14, 2, 6, 8, 8}})}},
        ScriptCase{"PendingPathGivesTheFirstMetricsHandle",
                   {added(kQueue), addedAgain(kQueue, 0), report(1, 4), answer({{kQueue, 3}}), report(0, 6),
                    // The first rollup after the answer carries every report since the last one.
                    expectRequest({}), expectRollup({Element{3, 10, 2, 4, 6, 6}})}},
        ScriptCase{"RegisteredPathGivesTheFirstMetricsHandle",
                   {added(kQueue), answer({{kQueue, 3}}), addedAgain(kQueue, 0), expectRequest({}), report(0, 1),
                    report(1, 2), expectRollup({Element{3, 3, 2, 1, 2, 2}})}},
        ScriptCase{"RefusedMetricTakesReportsButNeverSendsThem",
                   {added(kQueue), added(kLatency), answer({{kLatency, 9}}, {kQueue}), report(0, 5), report(1, 6),
                    expectRollup({Element{9, 6, 1, 6, 6, 6}}), addedAgain(kQueue, 0), expectRequest({})}},
        ScriptCase{"RefusedPathStaysRefusedOnceItsMetricIsRemoved",
                   {added(kQueue), answer({}, {kQueue}), remove(0), refusedAdd(kQueue)}},
        ScriptCase{"RemovedPendingMetricLeavesRequestAndRollup",
                   {added(kQueue), added(kLatency), remove(0),
                    expectRequest({{kLatency, "AVERAGE", "INDIVIDUAL", "REGULAR_COUNTER"}}),
                    answer({{kQueue, 1}, {kLatency, 2}}), expectRollup({Element{2, 0, 0, 0, 0, 0}}),
                    // Its path is free again.
                    added(kQueue), expectRequest({{kQueue, "AVERAGE", "INDIVIDUAL", "REGULAR_COUNTER"}})}},
        ScriptCase{"RemovedRegisteredMetricIsNoLongerRolledUp",
                   {added(kQueue), answer({{kQueue, 1}}), report(0, 2), remove(0), expectRollup({})}}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

// Pins the exact wording and level of the lines. The handle printed in the log must be the one the
// caller got, or a user could not match later report lines to the addition.
TEST_F(CustomMetricsTest, AddingAndReportingLogTheirLines) {
    void* const handle = add(kQueue, T::SUM, C::COLLECTIVE, H::RATE_COUNTER);
    ASSERT_NE(nullptr, handle);
    expectLine(LogLevel::DEBUG, "Adding metric " + kQueue +
                                    " with aggregator: AVERAGE, time rollup: SUM, cluster rollup: COLLECTIVE, "
                                    "hole handling: RATE_COUNTER");
    expectLine(LogLevel::DEBUG, "Successfully created metric Average with internal id " + pointerText(handle));

    registry_->reportMetric(handle, -12);
    expectLine(LogLevel::TRACE, "Reporting metric value -12 to metric " + pointerText(handle));

    // Drops the lines of the addition and the report, so the check for an empty log covers the
    // removal alone.
    state_.capturedLog().clear();
    registry_->removeMetric(handle);
    EXPECT_TRUE(state_.capturedLog().lines().empty());
}

TEST_F(CustomMetricsTest, RefusedAdditionWarnsAfterTheRegistrysReason) {
    state_.setMetricLimit("1");
    ASSERT_NE(nullptr, add(kQueue));
    state_.capturedLog().clear();

    EXPECT_EQ(nullptr, add(kLatency));

    const std::vector<std::string> messages = state_.capturedLog().messages();
    // Guards the indexing below. The first of the three lines is left unchecked here; the other
    // two must come in this order, reason before consequence.
    ASSERT_EQ(3u, messages.size());
    // rfind with position 0 can only match at the very start, so a result of 0 means that the line
    // begins with this text.
    EXPECT_EQ(0u, messages[1].rfind("Metric " + kLatency + " will not be registered", 0));
    EXPECT_EQ(0u, messages[2].rfind("Unable to register metric ", 0));
    expectLine(LogLevel::WARN, "Unable to register metric " + kLatency +
                                   ", attempting to report data to this metric will result in further warning "
                                   "messages");
    // The refused metric must leave no container behind; the one counted is kQueue's.
    EXPECT_EQ(1u, containers().size());
}

// The host keeps one handle per path: a second container would take the path's reports from
// the handle given out first, or a refusal would leave the host without one.
TEST_F(CustomMetricsTest, AddingAKnownPathGivesItsHandleAndNoSecondContainer) {
    void* const handle = add(kQueue);
    state_.capturedLog().clear();

    // Asks for SUM where the first addition had AVERAGE: the path alone decides, and a different
    // rollup neither makes a new metric nor a refusal.
    EXPECT_EQ(handle, add(kQueue, T::SUM));

    expectLine(LogLevel::DEBUG, "Metric " + kQueue + " exists already with internal id " + pointerText(handle));
    EXPECT_FALSE(state_.capturedLog().contains("Unable to register"));
    EXPECT_EQ(1u, containers().size());
    EXPECT_EQ(1u, registry_->pendingMetricCount());
}

// An application's path can be kilobytes long: the metric and its pending registration keep the
// caller's copy rather than copies of their own, and the registration still names it in full.
TEST_F(CustomMetricsTest, TheMetricAndItsRegistrationShareTheCallersPath) {
    const auto path = std::make_shared<const std::string>("Custom Metrics|" + std::string(1000, 'p'));

    ASSERT_NE(nullptr,
              registry_->addMetric(path, MetricAggregatorType::AVERAGE, T::SUM, C::COLLECTIVE, H::REGULAR_COUNTER));
    // The three owners are this variable, the metric and its pending registration. A copied string
    // would leave the count lower.
    EXPECT_EQ(path.use_count(), 3);
    EXPECT_EQ(requested(), (std::vector<Identifier>{{*path, "SUM", "COLLECTIVE", "REGULAR_COUNTER"}}));

    answer({{*path, 7}});
    // The answer ends the pending registration and with it one owner; the metric still shares the
    // path.
    EXPECT_EQ(path.use_count(), 2);
}

// Uses a removed handle for both a report and a second removal. Each must be turned down with an
// error, and the metric that remains must not notice.
TEST_F(CustomMetricsTest, UnknownHandlesAreRefusedWithAnError) {
    void* const kept = add(kQueue);
    void* const removed = add(kLatency);
    registry_->removeMetric(removed);
    answer({{kQueue, 5}});
    state_.capturedLog().clear();

    registry_->reportMetric(removed, 3);
    registry_->removeMetric(removed);

    expectLine(LogLevel::ERROR, "Attempted to report data to an invalid metric with id " + pointerText(removed));
    expectLine(LogLevel::ERROR, "Attempting to delete nonexistent metric " + pointerText(removed));
    EXPECT_EQ(1u, containers().size());
    // All zeros, so the refused report of 3 did not land in the remaining metric. The report of 1
    // further down shows that this metric still works.
    EXPECT_EQ(std::vector<Element>{Element(5, 0, 0, 0, 0, 0)}, rollup());
    registry_->reportMetric(kept, 1);
    EXPECT_EQ(std::vector<Element>{Element(5, 1, 1, 1, 1, 1)}, rollup());
}

// The application keeps its handles when a re-registration replaces the registry; a new
// metric must never answer to one of them, even where it takes over an old one's memory
// (which the address sanitizer's quarantine delays, so this bites in release builds).
TEST_F(CustomMetricsTest, HandlesOfAnEarlierRegistryOrRemovedMetricNeverReachANewMetric) {
    std::vector<void*> old;
    for (int i = 0; i < 8; ++i) {
        old.push_back(add("Custom Metrics|old " + std::to_string(i)));
    }
    // Covers both ways for a handle to go stale: the last one by removal, the other seven with
    // their registry.
    registry_->removeMetric(old.back());
    // Destroys the old registry before the new one is built, which gives the new metrics a chance
    // to take over its memory. Assignment alone would build the new registry while the old one
    // still holds that memory.
    registry_.reset();
    registry_ = std::make_unique<MetricRegistry>(state_);
    std::vector<std::pair<std::string, std::int64_t>> accepted;
    for (int i = 0; i < 8; ++i) {
        accepted.emplace_back("Custom Metrics|new " + std::to_string(i), i + 1);
        void* const handle = add(accepted.back().first);
        ASSERT_NE(nullptr, handle);
        EXPECT_EQ(old.end(), std::find(old.begin(), old.end(), handle));
    }
    // The new metrics need ids to appear in the rollup; without this answer it would be empty and
    // the last loop would check nothing.
    answer(accepted);
    state_.capturedLog().clear();

    for (void* handle : old) {
        registry_->reportMetric(handle, 100);
    }

    EXPECT_EQ(old.size(), state_.capturedLog().count("Attempted to report data to an invalid metric with id "));
    for (const Element& element : rollup()) {
        // Field 2 is the count. A single stale report that got through would make it 1 for some
        // new metric.
        EXPECT_EQ(0, std::get<2>(element)) << "metric " << std::get<0>(element);
    }
}

TEST_F(CustomMetricsTest, MetricLimitRefusesAdditionsAndRemovalFreesRoom) {
    state_.setMetricLimit("2");
    void* const first = add(kQueue);
    ASSERT_NE(nullptr, add(kLatency));
    // Leaves one metric registered and one pending, so the refusal that follows shows that both
    // kinds count towards the limit of 2.
    answer({{kQueue, 1}});
    state_.capturedLog().clear();

    EXPECT_EQ(nullptr, add("Custom Metrics|third"));

    expectLine(LogLevel::WARN, "Metric Custom Metrics|third will not be registered as metric limit 2 reached");
    expectLine(LogLevel::WARN,
               "Unable to register metric Custom Metrics|third, attempting to report data to this "
               "metric will result in further warning messages");
    EXPECT_EQ(2u, containers().size());
    EXPECT_EQ(1u, registry_->pendingMetricCount());
    // The refusal becomes an event only when overflows are reported, and the event names the limit
    // rather than the refused path.
    overflowReporter_.reportOverflows();
    EXPECT_EQ(std::vector<std::string>{"Metric registration limit of 2 reached"}, state_.takeEventSummaries());

    // Removing the registered metric makes room at once, so the path refused before is now
    // accepted.
    registry_->removeMetric(first);
    EXPECT_NE(nullptr, add("Custom Metrics|third"));
    EXPECT_EQ(2u, containers().size());
}

// Keeps the rollup values as plain ints so that a case can hold numbers outside the enums; the
// test casts them just before the call.
struct RollupValueCase {
    const char* name;
    MetricAggregatorType aggregator;
    int timeRollup;  // the core's values: the application's minus one, unchecked
    int clusterRollup;
    int holeHandling;
    const char* names;  // what the "Adding metric" line shows after the path
    Identifier identifier;
    // The text after "Successfully created metric". An aggregator the registry has no kind for
    // still gives a metric, shown with the prefix "(Invalid)".
    const char* kind;
};

std::ostream& operator<<(std::ostream& os, const RollupValueCase& c) { return os << c.name; }

class CustomMetricRollupValueTest : public CustomMetricsTest, public ::testing::WithParamInterface<RollupValueCase> {};

// The log shows the value as it was passed, while the request shows the text it is registered
// under. The two may differ: CURRENT is logged but registers as SUM.
TEST_P(CustomMetricRollupValueTest, LogsTheValuesAndRegistersTheDefinitionsTexts) {
    const RollupValueCase& c = GetParam();

    void* const handle =
        registry_->addMetric(std::make_shared<const std::string>(kQueue), c.aggregator, static_cast<T>(c.timeRollup),
                             static_cast<C>(c.clusterRollup), static_cast<H>(c.holeHandling));

    ASSERT_NE(nullptr, handle);
    expectLine(LogLevel::DEBUG, "Adding metric " + kQueue + " with aggregator: " + c.names);
    expectLine(LogLevel::DEBUG,
               std::string("Successfully created metric ") + c.kind + " with internal id " + pointerText(handle));
    EXPECT_EQ(std::vector<Identifier>{c.identifier}, requested());
}

// Values within the enums are logged by name, others as numbers. Out of range on either side, here
// -1 and 3 or 2, they register as AVERAGE, INDIVIDUAL and REGULAR_COUNTER. Aggregator 6 is logged
// as 6 and, like a named aggregator without a kind, changes nothing in the registered texts.
INSTANTIATE_TEST_SUITE_P(
    RollupValues, CustomMetricRollupValueTest,
    ::testing::Values(
        RollupValueCase{"HighestNamedValues",
                        MetricAggregatorType::AVERAGE,
                        2,
                        1,
                        1,
                        "AVERAGE, time rollup: CURRENT, cluster rollup: COLLECTIVE, hole handling: REGULAR_COUNTER",
                        {kQueue, "SUM", "COLLECTIVE", "REGULAR_COUNTER"},
                        "Average"},
        RollupValueCase{"ApplicationPassedZeros",
                        MetricAggregatorType::AVERAGE,
                        -1,
                        -1,
                        -1,
                        "AVERAGE, time rollup: -1, cluster rollup: -1, hole handling: -1",
                        {kQueue, "AVERAGE", "INDIVIDUAL", "REGULAR_COUNTER"},
                        "Average"},
        RollupValueCase{"ApplicationPassedOnePastTheLast",
                        MetricAggregatorType::AVERAGE,
                        3,
                        2,
                        2,
                        "AVERAGE, time rollup: 3, cluster rollup: 2, hole handling: 2",
                        {kQueue, "AVERAGE", "INDIVIDUAL", "REGULAR_COUNTER"},
                        "Average"},
        RollupValueCase{"AggregatorWithoutAKind",
                        MetricAggregatorType::OBSERVATION_FOREVERINCREASING,
                        1,
                        0,
                        0,
                        "OBSERVATION_FOREVERINCREASING, time rollup: SUM, cluster rollup: INDIVIDUAL, hole handling: "
                        "RATE_COUNTER",
                        {kQueue, "SUM", "INDIVIDUAL", "RATE_COUNTER"},
                        "(Invalid)Average"},
        RollupValueCase{"AggregatorOutOfRange",
                        static_cast<MetricAggregatorType>(6),
                        0,
                        0,
                        0,
                        "6, time rollup: AVERAGE, cluster rollup: INDIVIDUAL, hole handling: RATE_COUNTER",
                        {kQueue, "AVERAGE", "INDIVIDUAL", "RATE_COUNTER"},
                        "(Invalid)Average"}),
    [](const ::testing::TestParamInfo<RollupValueCase>& info) { return std::string(info.param.name); });

TEST_F(CustomMetricsTest, CollectingAppendsAfterWhatTheListHolds) {
    // The null entry marks what the list held before. It must still be at the front at the end,
    // which a cleared list or an insertion at the front would break.
    std::list<MetricContainer*> list{nullptr};
    registry_->collectMetricContainers(list);
    EXPECT_EQ(1u, list.size());

    add(kQueue);
    add(kLatency);
    registry_->collectMetricContainers(list);
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ(nullptr, list.front());
}

// Reports run under the shared agent lock, several threads into one metric at once. Without
// trace lines, so that the logger's own lock does not keep the threads apart.
TEST_F(CustomMetricsTest, ConcurrentReportsIntoOneMetricAreEachApplied) {
    RegistryState quietState(LogLevel::DEBUG);
    // Replaces the fixture's registry, so the helpers add(), answer() and rollup() work on the one
    // built on quietState.
    registry_ = std::make_unique<MetricRegistry>(quietState);
    void* const handle = add(kQueue);
    // Comes before the threads start, so the metric has its id and no registration runs beside the
    // reports.
    answer({{kQueue, 1}});
    constexpr int kThreads = 4;
    constexpr int kReports = 20000;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, handle] {
            for (int i = 0; i < kReports; ++i) {
                registry_->reportMetric(handle, 2);
            }
        });
    }
    for (std::thread& thread : threads) {
        // All threads must be done before the rollup reads the totals.
        thread.join();
    }

    // Four threads with 20000 reports of 2 each make count 80000 and sum 160000. A lost update
    // would lower one of them; equal values keep min, max and current at 2 whatever the
    // interleaving.
    EXPECT_EQ(std::vector<Element>{Element(1, 2 * kThreads * kReports, kThreads * kReports, 2, 2, 2)}, rollup());
    // quietState is a local and ends before the fixture's members do, so the registry built on it
    // has to go first.
    registry_.reset();
}

// Only kQueue is still pending when the registry goes, so there is one line, and it gives the
// metric's kind, not its path. The registered kLatency goes without a line.
TEST_F(CustomMetricsTest, DestroyingTheRegistryNamesPendingCustomMetrics) {
    add(kQueue);
    add(kLatency);
    answer({{kLatency, 2}});
    state_.capturedLog().clear();

    registry_.reset();

    EXPECT_EQ(std::vector<std::string>{"Removing unregistered metric Average"}, state_.capturedLog().messages());
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace vln
