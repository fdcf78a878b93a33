/*
 * Exercises metric containers against a fake agent state and a registry, from lazy registration
 * through upload to destruction. A typical test builds a container, reports into it, reads the
 * paths waiting in the registry, accepts them and compares the values of a rollup. The first
 * report made while the agent is enabled fixes the paths, so a test that changes the component id
 * or the metric limit must place that change carefully around it. State, registry and upload
 * helper live in the fixture, which googletest builds anew for each test. The last test stands
 * apart and converts exit-call categories to and from names.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/metrics/AppMetrics.h"
#include "agent/metrics/ExitCallCustomMetricCategory.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/SlowMetrics.h"
#include "agent/metrics/TierIncomingExitCallMetrics.h"
#include "agent/metrics/TierMetrics.h"
#include "tests/support/MetricUploads.h"
#include "tests/support/TestAgentState.h"

namespace vln {
namespace agent {
namespace metrics {
namespace {

using com::orrisant::ee::dto::pb::RawMetricIdentifier;
using velanor::pb::Agent::MetricRegistrationRequest;
using UpstreamAppType = TierIncomingExitCallMetrics::UpstreamAppType;

// The leaf names that application, tier and incoming exit-call containers share. They are not in
// alphabetical order, so code comparing them with registered paths goes through pathsUnder().
const std::vector<std::string> kLeaves = {"Calls per Minute",
                                          "Errors per Minute",
                                          "Average Response Time (ms)",
                                          "HTTP Error Codes per Minute",
                                          "Infrastructure Errors per Minute",
                                          "Error Page Redirects per Minute",
                                          "Number of Slow Calls",
                                          "Number of Very Slow Calls",
                                          "Stall Count"};

// The agent state as the registry and the containers see it.
class FakeState : public test::TestAgentState {
public:
    // Reports register metrics only while the state is enabled, so tests start enabled and switch
    // it off where needed. Component id 5 is what appears as "Component:5" in the expected paths.
    FakeState() {
        enabled = true;
        agentIdentity->componentId = 5;
    }

    // The limit is passed as the text of an agent property, and a test may change it between two
    // reports.
    void setMetricLimit(std::uint64_t limit) { updateProperty("velanor.agent.metricLimits", std::to_string(limit)); }
};

using Uploaded = test::UploadedMetric;
// Builds the expected value for metrics compared as a plain total, such as call and error counts.
// Response times are written out as sum, count, minimum, maximum and latest value.
constexpr auto sum = test::uploadedTotal;

// Gives each test its own registry, so paths left pending by one test cannot show up in another.
class AppAgentMetricsTest : public ::testing::Test {
protected:
    std::vector<std::string> pendingPaths() const { return uploads_.pendingPaths(); }
    void acceptAll(const std::string& prefix) { uploads_.acceptAll(prefix); }
    std::map<std::string, Uploaded> rollup(MetricContainer& container) const { return uploads_.rollup(container); }

    // Gives the nine full paths under a prefix, sorted so the whole vector can be compared with
    // pendingPaths() in one step. The prefix must already end in "|", because the leaf is appended
    // directly.
    static std::vector<std::string> pathsUnder(const std::string& prefix) {
        std::vector<std::string> paths;
        for (const std::string& leaf : kLeaves) {
            paths.push_back(prefix + leaf);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Declaration order matters here: registry_ is bound through state_, and uploads_ takes
    // registry_. Members are initialised from top to bottom, so moving state_ down would make the
    // others use an object that does not exist yet.
    FakeState state_;
    MetricRegistry& registry_ = *state_.metricRegistry;
    test::MetricUploads uploads_{registry_};
};

// Building a container and asking for its prefix must register nothing, while a single call must
// register all nine paths, including those the call gives no value.
TEST_F(AppAgentMetricsTest, EachContainerRegistersItsNinePathsUnderItsPrefixOnFirstReport) {
    struct Case {
        std::string name;
        std::int64_t tier;
        // A factory rather than a finished container, because the container must be built inside
        // the loop, after the component id of the case is set.
        std::function<std::unique_ptr<AppAgentMetricsWithErrors>(MetricRegistry&, const FakeState&)> make;
        std::string prefix;
    };
    // The arguments 9 and "3" become the application and component parts of the prefix: the
    // other-application case yields "From:App:9|From:3|", while the same-application case leaves
    // the 9 out.
    auto incoming = [](UpstreamAppType type) {
        return [type](MetricRegistry& registry, const FakeState& state) {
            return std::make_unique<TierIncomingExitCallMetrics>(registry, state, type, "HTTP", 9, "3");
        };
    };
    // A threadAddId of -1 adds no "Th:" part to the prefix; 12 adds "Th:12|".
    auto tier = [](std::int64_t threadAddId) {
        return [threadAddId](MetricRegistry& registry, const FakeState& state) {
            return std::make_unique<TierMetrics>(registry, state, threadAddId);
        };
    };
    // Two cases cover odd input: a component id of -1 is still written out as "Component:-1", and
    // an upstream type cast from the number 3 yields a prefix that ends after the exit call type,
    // with no "From:" part.
    const std::vector<Case> cases = {
        {"application", 5,
         [](MetricRegistry& registry, const FakeState& state) { return std::make_unique<AppMetrics>(registry, state); },
         "BTM|Application Summary|"},
        {"tier", 5, tier(-1), "BTM|Application Summary|Component:5|"},
        {"async hop", 5, tier(12), "BTM|Application Summary|Component:5|Th:12|"},
        {"async hop, tier 42", 42, tier(7), "BTM|Application Summary|Component:42|Th:7|"},
        {"unassigned tier", -1, tier(-1), "BTM|Application Summary|Component:-1|"},
        {"same application", 5, incoming(UpstreamAppType::SAME_APPLICATION),
         "BTM|Application Summary|Component:5|Exit Call:HTTP|From:3|"},
        {"other application", 5, incoming(UpstreamAppType::OTHER_APPLICATION),
         "BTM|Application Summary|Component:5|Exit Call:HTTP|From:App:9|From:3|"},
        {"federated application", 5, incoming(UpstreamAppType::FEDERATED_APPLICATION),
         "BTM|Application Summary|Component:5|Exit Call:HTTP|From:ExApp:9|From:ExComp:3|"},
        {"unknown source", 5, incoming(static_cast<UpstreamAppType>(3)),
         "BTM|Application Summary|Component:5|Exit Call:HTTP|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the prefix is generated and the first call is reported, since both
        // take the component id from the state.
        state_.agentIdentity->componentId = c.tier;
        auto container = c.make(registry_, state_);
        EXPECT_EQ(c.prefix, container->generateMetricNamePrefix());
        EXPECT_TRUE(pendingPaths().empty());

        container->reportCall(1);
        // The container is destroyed at the end of the iteration and takes its pending paths with
        // it. That is why the next case can expect an empty registry before its own first report.
        EXPECT_EQ(pathsUnder(c.prefix), pendingPaths());
    }
}

TEST_F(AppAgentMetricsTest, MetricsRegisterWithTheRollupTypesOfTheirKind) {
    // The three strings are, in order, the time rollup type, the cluster rollup type and the hole
    // type. Per-minute counts, the response time and the slow-call counts each have their own
    // combination.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"Calls per Minute", {"AVERAGE", "COLLECTIVE", "RATE_COUNTER"}},
        {"Errors per Minute", {"AVERAGE", "COLLECTIVE", "RATE_COUNTER"}},
        {"HTTP Error Codes per Minute", {"AVERAGE", "COLLECTIVE", "RATE_COUNTER"}},
        {"Infrastructure Errors per Minute", {"AVERAGE", "COLLECTIVE", "RATE_COUNTER"}},
        {"Error Page Redirects per Minute", {"AVERAGE", "COLLECTIVE", "RATE_COUNTER"}},
        {"Average Response Time (ms)", {"AVERAGE", "INDIVIDUAL", "REGULAR_COUNTER"}},
        {"Number of Slow Calls", {"SUM", "COLLECTIVE", "REGULAR_COUNTER"}},
        {"Number of Very Slow Calls", {"SUM", "COLLECTIVE", "REGULAR_COUNTER"}},
        {"Stall Count", {"SUM", "COLLECTIVE", "REGULAR_COUNTER"}},
    };
    AppMetrics app(registry_, state_);
    // Any report would do; an error is enough to register all nine metrics at once.
    app.reportErrors(1);

    MetricRegistrationRequest body;
    registry_.registerMetrics(body);
    ASSERT_EQ(9, body.metricstoregister_size());
    const std::string prefix = "BTM|Application Summary|";
    for (const RawMetricIdentifier& identifier : body.metricstoregister()) {
        const std::string leaf = identifier.name().substr(prefix.size());
        // Stops the test on an unknown leaf, because expected.at() below would throw for it. A
        // name with another prefix is also caught here, since cutting off the prefix length leaves
        // no known leaf.
        ASSERT_EQ(1u, expected.count(leaf)) << identifier.name();
        EXPECT_EQ(expected.at(leaf), (std::vector<std::string>{identifier.timerolluptype(),
                                                               identifier.clusterrolluptype(), identifier.holetype()}))
            << leaf;
    }
}

// Reports are made while the paths are still pending. Their values are kept and come out of the
// first rollup after acceptance, and the second rollup must be empty.
TEST_F(AppAgentMetricsTest, ReportsRollUpIntoTheirMetrics) {
    using Report = std::function<void(TierMetrics&)>;
    struct Case {
        std::string name;
        std::vector<Report> reports;
        // Lists only metrics that received a value; the comparison is exact, so an unexpected zero
        // entry would fail the case.
        std::map<std::string, Uploaded> uploaded;
    };
    const Report call10 = [](TierMetrics& m) { m.reportCall(10); };
    const Report call30 = [](TierMetrics& m) { m.reportCall(30); };
    // Calls of 10 and 30 ms give sum 40, count 2, minimum 10, maximum 30 and latest 30. An
    // aggregated report of 3 calls averaging 20 ms adds 3 to the count and 3 x 20 = 60 to the sum.
    // A normal status, or the unknown status 9, adds to no counter.
    const std::vector<Case> cases = {
        {"two calls",
         {call10, call30},
         {{"Calls per Minute", sum(2)}, {"Average Response Time (ms)", {40, 2, 10, 30, 30}}}},
        {"aggregated calls",
         {[](TierMetrics& m) { m.reportCalls(20, 3); }},
         {{"Calls per Minute", sum(3)}, {"Average Response Time (ms)", {60, 3, 20, 20, 20}}}},
        {"errors",
         {[](TierMetrics& m) { m.reportErrors(5); }, [](TierMetrics& m) { m.reportErrors(1); }},
         {{"Errors per Minute", sum(6)}}},
        {"HTTP errors", {[](TierMetrics& m) { m.reportHttpErrors(2); }}, {{"HTTP Error Codes per Minute", sum(2)}}},
        {"runtime statuses",
         {[](TierMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::NORMAL); },
          [](TierMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::SLOW); },
          [](TierMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::SLOW); },
          [](TierMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::VERY_SLOW); },
          [](TierMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::STALL); },
          [](TierMetrics& m) { m.reportRuntimeStatus(static_cast<BusinessTransactionRuntime>(9)); }},
         {{"Number of Slow Calls", sum(2)}, {"Number of Very Slow Calls", sum(1)}, {"Stall Count", sum(1)}}},
        {"only a normal status",
         {[](TierMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::NORMAL); }},
         {}},
    };
    const std::string prefix = "BTM|Application Summary|Component:5|";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TierMetrics tier(registry_, state_, -1);
        for (const Report& report : c.reports) {
            report(tier);
        }
        // Holds for the normal status too: it registers all nine paths although it leaves nothing
        // to upload.
        EXPECT_EQ(pathsUnder(prefix), pendingPaths());
        acceptAll(prefix);

        EXPECT_EQ(c.uploaded, rollup(tier));
        EXPECT_TRUE(rollup(tier).empty()) << "a rollup starts a new minute";
    }
}

// Requests left pending, more than a thread's stripe holds, recorded run by run: every count,
// the HTTP errors among them, and the latest response time are those of the reports made one
// by one.
TEST_F(AppAgentMetricsTest, PendingRequestsRecordAsTheirReportsMadeOneByOneWould) {
    TierMetrics tier(registry_, state_, -1);
    const int requests = 90;
    std::int64_t timeTotal = 0;
    std::int64_t time = 0;
    for (int i = 0; i < requests; ++i) {
        // Times fall from 200 to 111, so the last one is also the minimum. The expected value can
        // therefore use time for both, and a latest value taken from the wrong request would show.
        time = 200 - i;
        const BusinessTransactionRuntime status =
            i % 4 == 1 ? BusinessTransactionRuntime::SLOW : BusinessTransactionRuntime::NORMAL;
        // The two flags mark an error and an HTTP error. With 90 requests, even i gives 45 errors,
        // multiples of 3 give 30 HTTP errors, and i = 1, 5, ... 89 gives 23 slow calls, which is
        // 90 / 4 + 1 in integer arithmetic.
        tier.reportRequest(time, status, i % 2 == 0, i % 3 == 0);
        timeTotal += time;
    }
    acceptAll("BTM|Application Summary|Component:5|");
    EXPECT_EQ((std::map<std::string, Uploaded>{{"Calls per Minute", sum(requests)},
                                               {"Errors per Minute", sum(requests / 2)},
                                               {"Average Response Time (ms)", {timeTotal, requests, time, 200, time}},
                                               {"HTTP Error Codes per Minute", sum(requests / 3)},
                                               {"Number of Slow Calls", sum(requests / 4 + 1)}}),
              rollup(tier));
}

TEST_F(AppAgentMetricsTest, PerMinuteCountsAddEveryCallOfAnAggregatedReport) {
    AppMetrics app(registry_, state_);
    EXPECT_TRUE(app.empty());

    // One aggregated report of 3 calls plus one single call makes 4; the first argument is the
    // average time and does not affect the count. The errors add up to 5 + 2 = 7.
    app.reportCalls(20, 3);
    app.reportCall(5);
    app.reportErrors(5);
    app.reportErrors(2);

    EXPECT_FALSE(app.empty());
    EXPECT_EQ(4, app.callsPerMin());
    EXPECT_EQ(7, app.errorsPerMin());
    // The result is not needed: the rollup is run for its effect of resetting the counters, which
    // happens even though the paths were never accepted.
    rollup(app);
    EXPECT_EQ(0, app.callsPerMin()) << "a rollup starts a new minute";
    EXPECT_EQ(0, app.errorsPerMin());
}

TEST_F(AppAgentMetricsTest, ReportsBeforeTheAgentIsEnabledAreDiscardedAndTheFirstLaterReportRegistersAll) {
    state_.enabled = false;
    AppMetrics app(registry_, state_);
    app.reportCall(10);
    app.reportErrors(1);
    app.reportHttpErrors(1);
    app.reportRuntimeStatus(BusinessTransactionRuntime::STALL);

    EXPECT_TRUE(pendingPaths().empty());
    // The rollup both uploads nothing and empties the container, so the values reported while
    // disabled cannot surface once the metrics are registered.
    EXPECT_TRUE(rollup(app).empty());
    EXPECT_TRUE(app.empty()) << "the rollup dropped the unregistered values";

    state_.enabled = true;
    // A status report alone must trigger the registration that the earlier reports could not. The
    // rollup below shows one slow call and nothing of the stall, calls or errors reported before.
    app.reportRuntimeStatus(BusinessTransactionRuntime::SLOW);
    const std::string prefix = "BTM|Application Summary|";
    EXPECT_EQ(pathsUnder(prefix), pendingPaths());
    acceptAll(prefix);
    EXPECT_EQ((std::map<std::string, Uploaded>{{"Number of Slow Calls", sum(1)}}), rollup(app));
}

TEST_F(AppAgentMetricsTest, TierIdIsTheOneHeldAtRegistration) {
    // Three ids tell the possible moments apart: -1 at construction, 8 at the first report and 9
    // at a later one. Only paths with 8 may be pending, so the id is read at registration and a
    // later change does not register a second set.
    state_.agentIdentity->componentId = -1;
    TierMetrics tier(registry_, state_, -1);
    state_.agentIdentity->componentId = 8;
    tier.reportErrors(1);
    state_.agentIdentity->componentId = 9;
    tier.reportErrors(1);

    EXPECT_EQ(pathsUnder("BTM|Application Summary|Component:8|"), pendingPaths());
}

TEST_F(AppAgentMetricsTest, MetricsRefusedAtTheLimitAreNotOfferedAgain) {
    // Room for six of the nine metrics. The three refused ones are the slow, very slow and stall
    // counts, and they must stay out even after the limit is raised and a slow call is reported.
    // Searching for "Slow" covers both slow-call names.
    state_.setMetricLimit(6);
    TierMetrics tier(registry_, state_, 3);
    tier.reportCall(1);
    EXPECT_EQ(6u, registry_.pendingMetricCount());

    state_.setMetricLimit(100);
    tier.reportCall(1);
    tier.reportRuntimeStatus(BusinessTransactionRuntime::SLOW);
    EXPECT_EQ(6u, registry_.pendingMetricCount());
    for (const std::string& path : pendingPaths()) {
        EXPECT_EQ(std::string::npos, path.find("Slow")) << path;
        EXPECT_EQ(std::string::npos, path.find("Stall")) << path;
    }
}

TEST_F(AppAgentMetricsTest, DestroyingARegisteredContainerForgetsAllItsMetrics) {
    const std::string prefix = "BTM|Application Summary|Component:5|Th:4|";
    // The limit equals the size of one container, so the registry is full exactly while the
    // accepted container is registered. Destroying it must free all nine places, or the second
    // container could not register its own nine.
    state_.setMetricLimit(9);
    auto accepted = std::make_unique<TierMetrics>(registry_, state_, 4);
    accepted->reportCall(1);
    acceptAll(prefix);
    EXPECT_TRUE(registry_.atCapacity());
    accepted.reset();
    EXPECT_FALSE(registry_.atCapacity());

    auto pending = std::make_unique<TierIncomingExitCallMetrics>(registry_, state_, UpstreamAppType::SAME_APPLICATION,
                                                                 "HTTP", 0, "2");
    pending->reportCall(1);
    EXPECT_EQ(9u, registry_.pendingMetricCount());
    // Here the metrics were never accepted, so destruction has to withdraw them from the pending
    // list instead.
    pending.reset();
    EXPECT_EQ(0u, registry_.pendingMetricCount());
}

TEST_F(AppAgentMetricsTest, DestroyingAnUnregisteredContainerLeavesTheRegistryAlone) {
    AppMetrics app(registry_, state_);
    app.reportCall(1);
    {
        // The tier container reports while the agent is disabled and so never registers. Its
        // destructor runs at the end of this block and must leave the nine pending application
        // paths in place.
        state_.enabled = false;
        TierMetrics tier(registry_, state_, -1);
        tier.reportCall(1);
    }
    EXPECT_EQ(pathsUnder("BTM|Application Summary|"), pendingPaths());
}

// SlowMetrics does not register by itself: its owner calls registerUnder(), and a second call with
// another prefix has no effect. Slow and stalled calls are counted even before that, normal ones
// are not, which gives 2 here.
TEST_F(AppAgentMetricsTest, SlowMetricsRegisterOnceUnderTheOwnersPrefixAndCountEveryClassifiedCall) {
    SlowMetrics slow(registry_);
    slow.reportRuntimeStatus(BusinessTransactionRuntime::SLOW);
    slow.reportRuntimeStatus(BusinessTransactionRuntime::STALL);
    slow.reportRuntimeStatus(BusinessTransactionRuntime::NORMAL);
    EXPECT_EQ(2, slow.count());
    EXPECT_TRUE(pendingPaths().empty()) << "reports never register";

    slow.registerUnder("BTM|BTs|BT:3|");
    slow.registerUnder("BTM|BTs|BT:4|");
    EXPECT_EQ((std::vector<std::string>{"BTM|BTs|BT:3|Number of Slow Calls", "BTM|BTs|BT:3|Number of Very Slow Calls",
                                        "BTM|BTs|BT:3|Stall Count"}),
              pendingPaths());

    slow.unRegisterIfRegistered();
    EXPECT_TRUE(pendingPaths().empty());
}

// The function is overloaded: a name gives a category and a category gives a name, so each pair is
// checked in both directions.
TEST(ExitCallCustomMetricCategoryTest, NamesConvertBothWays) {
    struct Case {
        std::string name;
        ExitCallCustomMetricCategory category;
    };
    const std::vector<Case> cases = {
        {"READ", ExitCallCustomMetricCategory::READ},
        {"WRITE", ExitCallCustomMetricCategory::WRITE},
        {"READ_WRITE", ExitCallCustomMetricCategory::READ_WRITE},
        {"MISC", ExitCallCustomMetricCategory::MISC},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.category, exitCallCustomMetricCategory(c.name)) << c.name;
        EXPECT_EQ(c.name, exitCallCustomMetricCategory(c.category)) << c.name;
    }
    // Names must match exactly. Another case or a trailing space gives NONE rather than an error,
    // so a caller has to test for NONE.
    for (const std::string text : {"read", "", "READ ", "Misc", "NONE"}) {
        EXPECT_EQ(ExitCallCustomMetricCategory::NONE, exitCallCustomMetricCategory(text)) << '"' << text << '"';
    }
    // Numbers without a name of their own, negative ones included, must convert without failing.
    for (const std::int32_t value : {4, 7, -1}) {
        EXPECT_EQ("", exitCallCustomMetricCategory(static_cast<ExitCallCustomMetricCategory>(value))) << value;
    }
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace vln
