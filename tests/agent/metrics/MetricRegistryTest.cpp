/*
 * Checks the life of a metric in the registry: queued under a path, carried by registration
 * requests, then given an id or refused by the answer, and finally forgotten. Tests queue
 * definitions held by the fixture, read the request body, and play the controller by passing an
 * answer to onMetricsRegistered. Pending and registered metrics both count against a limit that
 * can change while the registry is in use, and refused paths stay refused for as long as that
 * registry lives. The last part runs containers against the registry to see which metrics reach an
 * upload after registration.
 */
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/core/OverflowReporter.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/MetricDefinition.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/SimpleMetricContainer.h"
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

const std::string kMetricLimit = "velanor.agent.metricLimits";

// Writes the pointer through a stream as the expected log lines show it, so that a test can tell
// which of several metrics a line names.
std::string address(const Metric& metric) {
    std::ostringstream text;
    text << static_cast<const void*>(&metric);
    return text.str();
}

class MetricRegistryTest : public ::testing::Test {
protected:
    // Creates a definition without registering it. The references returned here stay valid as more
    // are added, because a deque does not move its elements when it grows at the end; a vector
    // would.
    MetricDefinition& define(MetricAggregatorType aggregator = MetricAggregatorType::SUM,
                             MetricTimeRollupType timeRollup = MetricTimeRollupType::SUM,
                             MetricClusterRollupType clusterRollup = MetricClusterRollupType::INDIVIDUAL,
                             MetricHoleHandlingType holeHandling = MetricHoleHandlingType::REGULAR_COUNTER) {
        definitions_.emplace_back(timeRollup, clusterRollup, holeHandling, aggregator, state_.logger);
        return definitions_.back();
    }

    // A fresh metric queued under the path.
    Metric& queue(const std::string& path) {
        MetricDefinition& definition = define();
        EXPECT_TRUE(registry_->registerMetric(definition, path)) << path;
        return definition.metric();
    }

    // Filling a request leaves the pending table as it is, so tests may call this as often as they
    // like to look at the table.
    MetricRegistrationRequest requestBody() const {
        MetricRegistrationRequest body;
        registry_->registerMetrics(body);
        return body;
    }

    // The paths of the next registration request, sorted: the table order means nothing.
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> paths;
        const MetricRegistrationRequest body = requestBody();
        for (const RawMetricIdentifier& identifier : body.metricstoregister()) {
            paths.push_back(identifier.name());
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Plays the controller's answer: pairs of path and id for accepted metrics, plain paths for
    // refused ones. The registry matches both by path.
    void answer(const std::vector<std::pair<std::string, std::int64_t>>& accepted,
                const std::vector<std::string>& refused = {}) {
        registry_->onMetricsRegistered(test::metricRegistrationAnswer(accepted, refused));
    }

    // The limit arrives as text, as a property value, and takes effect on the registry that
    // already exists.
    void setMetricLimit(const std::string& value) { state_.updateProperty(kMetricLimit, value); }

    std::vector<std::string> takeEventSummaries() {
        std::vector<std::string> summaries;
        for (const auto& event : state_.takeEvents()) {
            summaries.push_back(event.summary());
        }
        return summaries;
    }

    // The one captured line with exactly this text, or a failure.
    CapturingLogger::Line lineOf(const std::string& message) {
        std::vector<CapturingLogger::Line> found;
        for (const auto& line : state_.capturedLog().lines()) {
            if (line.message == message) {
                found.push_back(line);
            }
        }
        EXPECT_EQ(1u, found.size()) << message;
        // The expectation above does not stop the test, so an empty line is returned when nothing
        // matched. Callers can then go on comparing without reading past the end.
        return found.empty() ? CapturingLogger::Line{} : found.front();
    }

    void expectLine(LogLevel level, const std::string& message) {
        const CapturingLogger::Line line = lineOf(message);
        EXPECT_EQ(level, line.level) << message;
        EXPECT_EQ(AGENT_CHANNEL, line.channel) << message;
    }

    test::TestAgentState state_;
    // A registry of the test's own beside the state's, so that a test can end it.
    OverflowReporter& overflowReporter_ = *state_.overflowReporter;
    // Outlive the registry, which still names its pending metrics when it is destroyed.
    std::deque<MetricDefinition> definitions_;
    // Declared last and therefore destroyed first, while the definitions, the logger and the state
    // it uses are still there.
    std::unique_ptr<MetricRegistry> registry_ = std::make_unique<MetricRegistry>(state_);
};

TEST_F(MetricRegistryTest, AcceptedMetricGoesOutWithItsPathAndRollupTexts) {
    const std::string path = "BTM|BTs|BT:12|Component:3|Average Response Time (ms)";
    MetricDefinition& definition = define(MetricAggregatorType::AVERAGE, MetricTimeRollupType::AVERAGE,
                                          MetricClusterRollupType::COLLECTIVE, MetricHoleHandlingType::RATE_COUNTER);

    ASSERT_TRUE(registry_->registerMetric(definition, path));

    // The line is logged when the metric is queued, whereas the scheduling line checked further
    // down appears only once a request has been filled.
    expectLine(LogLevel::TRACE, "Metric " + path + " (" + address(definition.metric()) +
                                    ") will be registered in next metric registration update");
    EXPECT_EQ(1u, registry_->pendingMetricCount());
    const MetricRegistrationRequest body = requestBody();
    ASSERT_EQ(1, body.metricstoregister_size());
    const RawMetricIdentifier& identifier = body.metricstoregister(0);
    EXPECT_EQ(path, identifier.name());
    EXPECT_EQ("AVERAGE", identifier.timerolluptype());
    EXPECT_EQ("COLLECTIVE", identifier.clusterrolluptype());
    EXPECT_EQ("RATE_COUNTER", identifier.holetype());
    EXPECT_FALSE(identifier.has_id());
    EXPECT_FALSE(identifier.has_agenttype());
    EXPECT_FALSE(identifier.has_litealertconfigid());
    EXPECT_FALSE(body.has_accountkey());
    expectLine(LogLevel::DEBUG, "scheduling registration for metric " + path);
    // Being sent in a request does not change the state. Only an answer does, so a lost request
    // costs nothing.
    EXPECT_EQ(MetricRegistrationState::UNREGISTERED, definition.metric().registrationState());
}

TEST_F(MetricRegistryTest, SecondRegistrationOfPendingPathIsRefusedAndFirstEntryStays) {
    const std::string path = "BTM|Application Summary|Calls per Minute";
    MetricDefinition& first = define();
    MetricDefinition& other = define();
    ASSERT_TRUE(registry_->registerMetric(first, path));

    // The outcome must not depend on whether the same metric or a different one comes second. The
    // log line gives the address of the metric already held first and that of the newcomer second.
    for (MetricDefinition* second : {&first, &other}) {
        SCOPED_TRACE(second == &first ? "same metric" : "other metric");
        state_.capturedLog().clear();

        EXPECT_FALSE(registry_->registerMetric(*second, path));

        expectLine(LogLevel::WARN, "Attempting to re-register metric " + path + "(" + address(first.metric()) + ", " +
                                       address(second->metric()) + ")");
        EXPECT_EQ(1u, registry_->pendingMetricCount());
    }

    // The id goes to the first metric, which shows that neither refused attempt replaced the
    // entry.
    answer({{path, 7}});
    EXPECT_EQ(MetricRegistrationState::REGISTERED, first.metric().registrationState());
    EXPECT_EQ(7, first.metric().id());
    EXPECT_EQ(MetricRegistrationState::UNREGISTERED, other.metric().registrationState());
}

TEST_F(MetricRegistryTest, RefusedPathIsRefusedSilentlyForTheRegistrysLife) {
    const std::string path = "Custom Metrics|Queue depth";
    Metric& refused = queue(path);

    answer({}, {path});
    EXPECT_EQ(MetricRegistrationState::INVALID, refused.registrationState());
    expectLine(LogLevel::DEBUG, "blacklisted metric " + path);

    // Raises the limit far above the load, so that the refusal below can only come from the path.
    // It must also raise no overflow event, unlike a refusal caused by the limit.
    setMetricLimit("1000000");
    state_.capturedLog().clear();
    EXPECT_FALSE(registry_->registerMetric(define(), path));
    EXPECT_TRUE(state_.capturedLog().lines().empty());
    EXPECT_EQ(0u, registry_->pendingMetricCount());
    overflowReporter_.reportOverflows();
    EXPECT_TRUE(takeEventSummaries().empty());

    // A re-registration brings a new agent state, and a new registry knows no refusals.
    registry_.reset();
    // The old registry is ended first, and its list of refused paths goes with it. The path is
    // then accepted as if it had never been seen.
    registry_ = std::make_unique<MetricRegistry>(state_);
    EXPECT_TRUE(registry_->registerMetric(define(), path));
}

// A load of registered and pending metrics, a limit, and whether one more metric fits. The
// reportedLimit is the number expected in the log and the event, and is null where the metric is
// accepted.
struct LimitCase {
    const char* name;
    const char* limit;  // the controller's value, set after the load is in place; null keeps the default
    int pending;
    int registered;
    bool accepted;
    const char* reportedLimit;
};

std::ostream& operator<<(std::ostream& os, const LimitCase& c) { return os << c.name; }

class MetricRegistryLimitTest : public MetricRegistryTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(MetricRegistryLimitTest, CountsPendingAndRegisteredAgainstTheCurrentLimit) {
    const LimitCase& c = GetParam();
    std::vector<std::pair<std::string, std::int64_t>> accepted;
    for (int i = 0; i < c.registered; ++i) {
        accepted.emplace_back("Registered|" + std::to_string(i), i + 1);
        // Queues under the path just stored. Ids are i + 1 and the definitions are created in the
        // same order, so definition i gets id i + 1; the last loop of the test depends on this.
        queue(accepted.back().first);
    }
    answer(accepted);
    for (int i = 0; i < c.pending; ++i) {
        queue("Pending|" + std::to_string(i));
    }
    if (c.limit != nullptr) {
        // Set only after the load is in place, so that a case can have more metrics than the limit
        // allows. Setting it earlier would make queue fail.
        setMetricLimit(c.limit);
    }
    state_.capturedLog().clear();

    const std::string path = "Next|metric";
    EXPECT_EQ(c.accepted, registry_->registerMetric(define(), path));

    EXPECT_EQ(static_cast<std::size_t>(c.pending + (c.accepted ? 1 : 0)), registry_->pendingMetricCount());
    // The registry only notes that the limit was hit; the event becomes visible once the reporter
    // is asked to report.
    overflowReporter_.reportOverflows();
    const std::vector<std::string> events = takeEventSummaries();
    if (c.accepted) {
        EXPECT_FALSE(state_.capturedLog().contains("will not be registered as metric limit"));
        EXPECT_TRUE(events.empty());
    } else {
        expectLine(LogLevel::WARN,
                   "Metric " + path + " will not be registered as metric limit " + c.reportedLimit + " reached");
        EXPECT_TRUE(registry_->atCapacity());
        EXPECT_EQ(std::vector<std::string>{"Metric registration limit of " + std::string(c.reportedLimit) + " reached"},
                  events);
    }
    // Nothing already held is dropped, whatever the limit says now.
    for (const auto& [registeredPath, id] : accepted) {
        // Ids start at 1 while the deque starts at 0, hence the subtraction.
        EXPECT_EQ(MetricRegistrationState::REGISTERED, definitions_[id - 1].metric().registrationState())
            << registeredPath;
    }
}

// The default limit is 5000: 4998 pending and 1 registered leave one slot, 4999 and 1 leave none.
// In the last case the limit of 1 lies below a load of 4, which refuses new metrics but keeps
// those held.
INSTANTIATE_TEST_SUITE_P(Limits, MetricRegistryLimitTest,
                         ::testing::Values(LimitCase{"DefaultLimitLeavesOneSlot", nullptr, 4998, 1, true, nullptr},
                                           LimitCase{"DefaultLimitReached", nullptr, 4999, 1, false, "5000"},
                                           LimitCase{"ControllerLimitLeavesRoom", "3", 1, 1, true, nullptr},
                                           LimitCase{"ControllerLimitReachedByRegisteredAlone", "3", 0, 3, false, "3"},
                                           LimitCase{"LimitLoweredBelowTheLoad", "1", 2, 2, false, "1"}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// With a limit of 2, one pending and one registered metric fill the registry, so c is refused.
// Forgetting either kind frees exactly one place: c then fits but d does not, until the second one
// is forgotten.
TEST_F(MetricRegistryTest, ForgettingAMetricFreesRoomUnderTheLimit) {
    setMetricLimit("2");
    MetricDefinition& pending = define();
    MetricDefinition& registered = define();
    ASSERT_TRUE(registry_->registerMetric(pending, "a"));
    ASSERT_TRUE(registry_->registerMetric(registered, "b"));
    answer({{"b", 2}});
    ASSERT_FALSE(registry_->registerMetric(define(), "c"));

    registry_->forgetMetric(pending);
    EXPECT_TRUE(registry_->registerMetric(define(), "c"));
    EXPECT_FALSE(registry_->registerMetric(define(), "d"));

    registry_->forgetMetric(registered);
    EXPECT_TRUE(registry_->registerMetric(define(), "d"));

    // A metric the registry does not hold changes nothing.
    registry_->forgetMetric(define());
    registry_->forgetMetric(nullptr);
    EXPECT_TRUE(registry_->atCapacity());
    // Also shows that the forgotten pending path a is gone from the next request, and that b is
    // not asked for again.
    EXPECT_EQ((std::vector<std::string>{"c", "d"}), requestedPaths());
}

TEST_F(MetricRegistryTest, EveryRequestCarriesEveryPendingIdentifierUntilAnswered) {
    queue("BTM|BTs|BT:1|Component:2|Calls per Minute");
    queue("BTM|BTs|BT:1|Component:2|Errors per Minute");
    queue("BTM|Backends|Discovered backend call - db|Calls per Minute");
    const std::vector<std::string> all = requestedPaths();
    ASSERT_EQ(3u, all.size());

    // A request that failed leaves the table as it was: the next one carries the same.
    EXPECT_EQ(all, requestedPaths());

    // One path is accepted and one refused. Both leave the pending table, so only the third is
    // asked for again.
    answer({{"BTM|BTs|BT:1|Component:2|Calls per Minute", 5}}, {"BTM|BTs|BT:1|Component:2|Errors per Minute"});
    EXPECT_EQ(std::vector<std::string>{"BTM|Backends|Discovered backend call - db|Calls per Minute"}, requestedPaths());

    // The newest definition is the one queued last, the backend metric that is still pending.
    registry_->forgetMetric(definitions_.back());
    EXPECT_EQ(0, requestBody().metricstoregister_size());
    EXPECT_EQ(0u, registry_->pendingMetricCount());
}

// The state and id one queued metric should have after the answer. The id stays 0 unless the
// metric was accepted.
struct Outcome {
    const char* path;
    MetricRegistrationState state;
    std::int64_t id;
};

// A set of queued paths, one answer to them, and what the registry should then hold. The
// blacklisted paths are those it must refuse from then on.
struct ResponseCase {
    const char* name;
    std::vector<std::string> queued;
    std::vector<std::pair<std::string, std::int64_t>> accepted;
    std::vector<std::string> refused;
    std::vector<Outcome> outcomes;          // one per queued path, in the same order
    std::vector<std::string> stillPending;  // sorted
    std::vector<std::string> blacklisted;
};

std::ostream& operator<<(std::ostream& os, const ResponseCase& c) { return os << c.name; }

class MetricRegistryResponseTest : public MetricRegistryTest, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(MetricRegistryResponseTest, AppliesIdsAndRefusals) {
    const ResponseCase& c = GetParam();
    std::vector<Metric*> metrics;
    for (const std::string& path : c.queued) {
        metrics.push_back(&queue(path));
    }

    answer(c.accepted, c.refused);

    // The outcomes are matched to the metrics by position, so a case with lists of different
    // lengths has to stop here.
    ASSERT_EQ(c.queued.size(), c.outcomes.size());
    for (std::size_t i = 0; i < metrics.size(); ++i) {
        SCOPED_TRACE(c.outcomes[i].path);
        EXPECT_EQ(c.outcomes[i].state, metrics[i]->registrationState());
        EXPECT_EQ(c.outcomes[i].id, metrics[i]->id());
        if (c.outcomes[i].state == MetricRegistrationState::REGISTERED) {
            expectLine(LogLevel::DEBUG, std::string("registered metric ") + c.outcomes[i].path + " with id " +
                                            std::to_string(c.outcomes[i].id) + " (" + address(*metrics[i]) + ")");
        }
    }
    EXPECT_EQ(c.stillPending, requestedPaths());
    for (const std::string& path : c.blacklisted) {
        SCOPED_TRACE(path);
        // Cleared for each path, so that a refusal that logs anything is noticed. A refusal for
        // lack of room would log a warning.
        state_.capturedLog().clear();
        EXPECT_FALSE(registry_->registerMetric(define(), path));
        EXPECT_TRUE(state_.capturedLog().lines().empty());
    }
}

// Acceptance is applied before refusal: a path in both lists keeps its id and state but is refused
// the next time. For a path accepted twice, the first id wins, 7 and not 8, because the entry is
// no longer pending when the second comes. A path that was never queued gets nothing from an
// acceptance, but a refusal still blacklists it.
INSTANTIATE_TEST_SUITE_P(
    Responses, MetricRegistryResponseTest,
    ::testing::Values(
        ResponseCase{"AcceptedPathGetsItsId",
                     {"a", "b"},
                     {{"a", 7}},
                     {},
                     {{"a", MetricRegistrationState::REGISTERED, 7}, {"b", MetricRegistrationState::UNREGISTERED, 0}},
                     {"b"},
                     {}},
        ResponseCase{"SecondElementForOnePathIsSkipped",
                     {"a"},
                     {{"a", 7}, {"a", 8}},
                     {},
                     {{"a", MetricRegistrationState::REGISTERED, 7}},
                     {},
                     {}},
        ResponseCase{"PathNeverQueuedIsSkipped",
                     {"a"},
                     {{"x", 9}},
                     {},
                     {{"a", MetricRegistrationState::UNREGISTERED, 0}},
                     {"a"},
                     {}},
        ResponseCase{"RefusedPendingPathIsInvalid",
                     {"a", "b"},
                     {},
                     {"a"},
                     {{"a", MetricRegistrationState::INVALID, 0}, {"b", MetricRegistrationState::UNREGISTERED, 0}},
                     {"b"},
                     {"a"}},
        ResponseCase{"RefusedPathNeverQueuedIsBlacklisted", {}, {}, {"x"}, {}, {}, {"x"}},
        ResponseCase{"AcceptedAndRefusedInOneAnswerStaysRegistered",
                     {"a"},
                     {{"a", 7}},
                     {"a"},
                     {{"a", MetricRegistrationState::REGISTERED, 7}},
                     {},
                     {"a"}}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

// After the first answer the metric counts once as registered. Queueing it again adds a pending
// entry, which makes 2 and fills the limit, so b is refused. The second answer replaces id 7 with
// 9 and turns the two entries back into one, leaving room for b.
TEST_F(MetricRegistryTest, RegisteringARegisteredPathAgainCountsTwiceUntilTheAnswer) {
    setMetricLimit("2");
    MetricDefinition& definition = define();
    ASSERT_TRUE(registry_->registerMetric(definition, "a"));
    answer({{"a", 7}});

    EXPECT_TRUE(registry_->registerMetric(definition, "a"));
    EXPECT_EQ(std::vector<std::string>{"a"}, requestedPaths());
    EXPECT_FALSE(registry_->registerMetric(define(), "b"));

    answer({{"a", 9}});
    EXPECT_EQ(9, definition.metric().id());
    EXPECT_EQ(MetricRegistrationState::REGISTERED, definition.metric().registrationState());
    EXPECT_TRUE(registry_->registerMetric(define(), "b"));
}

TEST_F(MetricRegistryTest, DestroyingTheRegistryNamesEachPendingMetric) {
    ASSERT_TRUE(registry_->registerMetric(define(MetricAggregatorType::SUM), "a"));
    ASSERT_TRUE(registry_->registerMetric(define(MetricAggregatorType::AVERAGE), "b"));
    ASSERT_TRUE(registry_->registerMetric(define(MetricAggregatorType::SUM), "c"));
    answer({{"c", 3}});
    state_.capturedLog().clear();

    // Only a and b are still pending; c was accepted and gets no line. The lines give the metric's
    // kind, not its path, and the definitions must still exist for that.
    registry_.reset();

    std::vector<std::string> removed;
    for (const auto& line : state_.capturedLog().lines()) {
        EXPECT_EQ(LogLevel::TRACE, line.level);
        removed.push_back(line.message);
    }
    // The order in which the pending table is walked is not fixed, so the lines are sorted before
    // comparing.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ((std::vector<std::string>{"Removing unregistered metric Average", "Removing unregistered metric Sum"}),
              removed);
}

// Registrations under the shared agent lock may come from several application threads at once.
TEST_F(MetricRegistryTest, ConcurrentRegistrationsStayWithinTheLimit) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    setMetricLimit("300");
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        // Creates the 400 definitions before the threads start, because adding to the deque from
        // several threads would be a data race. The threads then only look up existing elements.
        define();
    }
    // Each thread writes only its own element, so the counts need no lock, and they are read after
    // the threads have been joined.
    std::vector<int> accepted(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &accepted] {
            for (int i = 0; i < kPerThread; ++i) {
                // Gives every attempt its own definition and path: thread 2 at i = 5 takes number
                // 205. No attempt can then fail for a repeated path.
                const int n = t * kPerThread + i;
                accepted[t] += registry_->registerMetric(definitions_[n], "Path|" + std::to_string(n)) ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    int total = 0;
    for (int count : accepted) {
        total += count;
    }
    // Of 400 attempts exactly 300 succeed. More would mean that two threads took the same last
    // slot, fewer that an attempt was refused while there was room.
    EXPECT_EQ(300, total);
    EXPECT_EQ(300u, registry_->pendingMetricCount());
    EXPECT_EQ(300, requestBody().metricstoregister_size());
}

// A named container as the owners build them: registers its metrics once, forgets them when
// it goes.
class CallsAndTimeContainer : public MetricContainer {
public:
    CallsAndTimeContainer(MetricRegistry& registry, const std::string& prefix)
        : MetricContainer(registry),
          prefix_(prefix),
          calls_(MetricTimeRollupType::SUM, MetricClusterRollupType::INDIVIDUAL,
                 MetricHoleHandlingType::REGULAR_COUNTER, MetricAggregatorType::SUM, logger()),
          time_(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                MetricHoleHandlingType::REGULAR_COUNTER, MetricAggregatorType::AVERAGE, logger()) {}
    // The metrics have to leave the registry while calls_ and time_ still exist, and members are
    // destroyed only after this body. The base destructor would be too late.
    ~CallsAndTimeContainer() override { unRegisterMetrics(); }

    // The flag stops a second call from queueing the same paths again. It is set whatever
    // registerMetric achieved; a metric the registry did not take simply stays unregistered and
    // sends nothing.
    void registerMetrics() override {
        if (!registered()) {
            registerMetric(calls_, prefix_ + "|Calls per Minute");
            registerMetric(time_, prefix_ + "|Average Response Time (ms)");
            setRegistered(true);
        }
    }
    // Guarded by the same flag, so calling it before registration or a second time does nothing.
    // Clearing the flag allows the container to register again.
    void unRegisterMetrics() override {
        if (registered()) {
            forgetMetric(calls_);
            forgetMetric(time_);
            setRegistered(false);
        }
    }
    void onRollup(MetricDataRequest& request) override {
        calls_.rollupMetric(request);
        time_.rollupMetric(request);
    }

    // Each call adds 1 to the sum metric, so its total is the number of calls, while the duration
    // goes to the average.
    void report(std::int64_t millis) {
        calls_.report(1);
        time_.report(millis);
    }

private:
    const std::string prefix_;
    MetricDefinition calls_;
    MetricDefinition time_;
};

TEST_F(MetricRegistryTest, RollupSendsOnlyMetricsTheControllerAccepted) {
    const std::string prefix = "BTM|BTs|BT:4|Component:2";
    auto container = std::make_unique<CallsAndTimeContainer>(*registry_, prefix);
    EXPECT_TRUE(container->canRegisterMetrics());
    container->registerMetrics();
    ASSERT_EQ(2u, registry_->pendingMetricCount());

    // Values reported before the answer are thrown away.
    container->report(40);
    MetricDataRequest beforeAnswer;
    // Neither metric has an id yet, so the rollup drops the 40 and the one call. The later sum of
    // 2 shows that they were not carried over.
    container->onRollup(beforeAnswer);
    EXPECT_EQ(0, beforeAnswer.data_size());

    answer({{prefix + "|Calls per Minute", 11}}, {prefix + "|Average Response Time (ms)"});
    container->report(30);
    container->report(50);
    MetricDataRequest body;
    container->onRollup(body);
    // The refused response time metric adds no element even though it received 30 and 50. The
    // calls metric sends the sum 2 with count 1, since a sum goes out as one observation.
    ASSERT_EQ(1, body.data_size());
    EXPECT_EQ(11, body.data(0).metricid());
    EXPECT_EQ(2, body.data(0).sum());
    EXPECT_EQ(1, body.data(0).count());

    // The container forgets its accepted metric, so its room under the limit is free again.
    setMetricLimit("1");
    // The one accepted metric fills a limit of 1; the refused one does not count. Destroying the
    // container forgets it and brings the registry below the limit again.
    EXPECT_TRUE(registry_->atCapacity());
    container.reset();
    EXPECT_FALSE(registry_->atCapacity());
    EXPECT_EQ(0u, registry_->pendingMetricCount());
}

TEST_F(MetricRegistryTest, SimpleContainerSendsItsFirstFiveMinutesEvenWithoutReports) {
    SimpleMetricContainer container(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                                    MetricHoleHandlingType::REGULAR_COUNTER, MetricAggregatorType::AVERAGE, *registry_);
    container.registerMetrics();
    // This container does not know its path, so registerMetrics queues nothing. Its user has to
    // register the definition under a path, as the next statement does.
    EXPECT_EQ(0u, registry_->pendingMetricCount());
    ASSERT_TRUE(registry_->registerMetric(container.definition(), "Custom Metrics|Queue depth"));
    answer({{"Custom Metrics|Queue depth", 21}});

    // The average is empty in these minutes but still sent with sum 0 and count 0, since the
    // metric is new. The sixth minute is skipped, which shows that the container uses the forced
    // rollup.
    for (int minute = 1; minute <= 5; ++minute) {
        SCOPED_TRACE(minute);
        MetricDataRequest body;
        container.onRollup(body);
        ASSERT_EQ(1, body.data_size());
        EXPECT_EQ(21, body.data(0).metricid());
        EXPECT_EQ(0, body.data(0).sum());
        EXPECT_EQ(0, body.data(0).count());
    }
    MetricDataRequest quietMinute;
    container.onRollup(quietMinute);
    EXPECT_EQ(0, quietMinute.data_size());

    container.report(4);
    container.aggregatedReport(6, 2);
    MetricDataRequest busyMinute;
    container.onRollup(busyMinute);
    ASSERT_EQ(1, busyMinute.data_size());
    // The single report gives 4 and the aggregated one 6 * 2 = 12, together 16 from 1 + 2 = 3
    // reports.
    EXPECT_EQ(16, busyMinute.data(0).sum());
    EXPECT_EQ(3, busyMinute.data(0).count());

    // The container is local and goes before the fixture's registry does, so its metric is taken
    // out first.
    registry_->forgetMetric(container.definition());
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace vln
