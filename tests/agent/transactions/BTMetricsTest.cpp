/*
 * Tests how BTMetrics names, registers, fills and gives up the metrics of one business
 * transaction. Most tests build a container for a key with make(), send it reports, let
 * acceptAll() accept what the reports left pending in the registry, and read the values back by
 * leaf name with rollup(). The order matters: nothing registers until the transaction has its id,
 * and a rollup starts a new minute, so percentages and expected values must be read before a
 * second one. Containers of one test share the fixture's transaction and registry, so a live
 * container's registrations show up in the same pending list as another's.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentMetricRegistration.pb.h"
#include "DtoBase.pb.h"
#include "agent/metrics/ExtendedPSquareAccumulator.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/transactions/BTMetrics.h"
#include "agent/transactions/BusinessTransaction.h"
#include "tests/support/EnabledAgentState.h"
#include "tests/support/MetricUploads.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {
namespace metrics {
namespace {

using com::orrisant::ee::dto::pb::PercentileConfiguration;
using com::orrisant::ee::dto::pb::RawMetricIdentifier;
using velanor::pb::Agent::MetricRegistrationRequest;

// Leaves expected of a registered container whatever its percentile configuration is. The
// percentile leaf is kept apart because updatePercentileConfig can replace it or take it away.
const std::vector<std::string> kBaseLeaves = {"Calls per Minute",           "Errors per Minute",
                                              "Average Response Time (ms)", "Number of Slow Calls",
                                              "Number of Very Slow Calls",  "Stall Count"};
const char* const k95th = "95th Percentile Response Time (ms)";

using Uploaded = test::UploadedMetric;
constexpr auto total = test::uploadedTotal;

// Sorted because the result is compared as a whole with pendingPaths(). The order is that of the
// characters, not of the numbers: "100th Percentile" comes before "50th Percentile", so callers
// may list leaves in any order.
std::vector<std::string> pathsUnder(const std::string& prefix, const std::vector<std::string>& leaves) {
    std::vector<std::string> paths;
    for (const std::string& leaf : leaves) {
        paths.push_back(prefix + leaf);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

UpstreamCallChainLink link(const std::string& component, const std::string& destination, const std::string& type,
                           std::vector<std::int64_t> threadAddIds = {}) {
    return {component, destination, type, std::move(threadAddIds)};
}

// A threadAddId of -1 stands for no async hop: the path then gets no "Th:" part of its own. Thread
// ids inside the links are separate and belong to the upstream components.
BTMetricKey continuing(std::vector<UpstreamCallChainLink> chain, std::int64_t threadAddId = -1) {
    BTMetricKey key;
    key.isContinuing = true;
    key.upstreamCallChain = std::move(chain);
    key.threadAddId = threadAddId;
    return key;
}

// Builds on continuing(), so isContinuing is already true here. Cases that need the flags of
// another application without a continued transaction have to clear it afterwards.
BTMetricKey fromOtherApp(std::int64_t appId, bool crossApp, bool federated, std::vector<UpstreamCallChainLink> chain,
                         std::int64_t threadAddId = -1) {
    BTMetricKey key = continuing(std::move(chain), threadAddId);
    key.upstreamAppId = appId;
    key.isCrossApp = crossApp;
    key.isFederated = federated;
    return key;
}

// Keeps the values in the order given, repeats included, since the warnings are expected in that
// same order.
PercentileConfiguration percentileConfig(bool enabled, const std::vector<float>& values) {
    PercentileConfiguration config;
    config.set_enabled(enabled);
    for (const float value : values) {
        config.add_percentilevalues(value);
    }
    return config;
}

// One way of reaching transaction 17 on tier 5, and the metric path prefix it makes.
struct RouteCase {
    std::string name;
    BTMetricKey key;
    std::string prefix;
};

// The expected prefixes fix these rules. A continued chain writes each hop as component, thread
// ids, exit call and destination, then the own tier; a hop with neither type nor destination
// leaves out the exit call and the own tier, so {"3", "", "", {2}} with thread 4 gives
// "Component:3|Th:2|Th:4". An empty type alone still writes "Exit Call:". Across applications only
// the last link counts, and thread ids are dropped. Federated calls name the transaction's
// external ids, 11 and 12, instead of application 9 and component 8. With an empty chain both
// kinds lose even the own component.
std::vector<RouteCase> routeCases() {
    BTMetricKey ownWithThread;
    ownWithThread.threadAddId = 4;
    return {
        {"own calls", BTMetricKey(), "BTM|BTs|BT:17|Component:5"},
        {"own calls on an async hop", ownWithThread, "BTM|BTs|BT:17|Component:5|Th:4"},
        {"continuing one hop", continuing({link("3", "5", "HTTP", {2, 6})}),
         "BTM|BTs|BT:17|Component:3|Th:2|Th:6|Exit Call:HTTP|To:5|Component:5"},
        {"continuing two hops on an async hop", continuing({link("1", "3", "JMS"), link("3", "5", "HTTP")}, 8),
         "BTM|BTs|BT:17|Component:1|Exit Call:JMS|To:3|Component:3|Exit Call:HTTP|To:5|Component:5|Th:8"},
        {"continuing, hop with only a destination", continuing({link("3", "5", "")}),
         "BTM|BTs|BT:17|Component:3|Exit Call:|To:5|Component:5"},
        {"continuing, hop without exit call", continuing({link("3", "", "", {2})}, 4),
         "BTM|BTs|BT:17|Component:3|Th:2|Th:4"},
        {"continuing an empty chain", continuing({}), "BTM|BTs|BT:17|Component:5"},
        {"continuing a tier of this application without hops", fromOtherApp(11, false, false, {}),
         "BTM|BTs|BT:17|Component:5"},
        {"a chain of another account",
         [] {
             // The hop from 3 to 5 would appear in the path if the key were continuing. Clearing
             // the flag alone must make the path ignore both the chain and application 11.
             BTMetricKey key = fromOtherApp(11, false, false, {link("3", "5", "HTTP")});
             key.isContinuing = false;
             return key;
         }(),
         "BTM|BTs|BT:17|Component:5"},
        {"cross-application", fromOtherApp(9, true, false, {link("2", "3", "JMS"), link("8", "", "HTTP")}),
         "BTM|BTs|BT:17|Component:5|Exit Call:HTTP|From:App:9|From:8"},
        {"cross-application on an async hop", fromOtherApp(9, true, false, {link("8", "", "HTTP", {3})}, 4),
         "BTM|BTs|BT:17|Component:5|Exit Call:HTTP|From:App:9|From:8"},
        {"cross-application wins over federated", fromOtherApp(9, true, true, {link("8", "", "HTTP")}),
         "BTM|BTs|BT:17|Component:5|Exit Call:HTTP|From:App:9|From:8"},
        {"federated", fromOtherApp(9, false, true, {link("8", "", "HTTP")}),
         "BTM|BTs|BT:17|Component:5|Exit Call:HTTP|From:ExApp:11|From:ExComp:12"},
        {"cross-application, empty chain", fromOtherApp(9, true, false, {}, 4), "BTM|BTs|BT:17"},
        {"federated, empty chain", fromOtherApp(9, false, true, {}), "BTM|BTs|BT:17"},
        {"not continuing wins over cross-application",
         [] {
             // Here isCrossApp stays set, so the case shows that isContinuing is decisive: the
             // path falls back to that of own calls, without any "From:" part.
             BTMetricKey key = fromOtherApp(9, true, false, {link("8", "", "HTTP")});
             key.isContinuing = false;
             return key;
         }(),
         "BTM|BTs|BT:17|Component:5"},
    };
}

class BTMetricsTest : public ::testing::Test {
protected:
    // The first id is the external component and the second the external application, as the
    // federated case shows with "From:ExApp:11|From:ExComp:12".
    BTMetricsTest() { transaction_.setExternalIds(12, 11); }

    // Returned by pointer so that a test can destroy the container early and then look at the
    // registry. The container follows later state changes of transaction_, so updating that object
    // after make() is enough to change what the container may register.
    std::unique_ptr<BTMetrics> make(const BTMetricKey& key = BTMetricKey()) {
        return std::make_unique<BTMetrics>(transaction_, key);
    }

    std::vector<std::string> pendingPaths() const { return uploads_.pendingPaths(); }
    void acceptAll(const std::string& prefix) { uploads_.acceptAll(prefix); }
    std::map<std::string, Uploaded> rollup(MetricContainer& container) const { return uploads_.rollup(container); }

    // Declaration order matters: registry_ refers into state_, and both transaction_ and uploads_
    // are built from members above them. Containers are locals of the test bodies and so are
    // destroyed before any of these.
    test::EnabledAgentState state_;
    MetricRegistry& registry_ = *state_.metricRegistry;
    BusinessTransaction transaction_{state_, test::registeredRecord("checkout", "WEB", 17), false};
    test::MetricUploads uploads_{registry_};
};

TEST_F(BTMetricsTest, PathsCarryTheTransactionAndTheRouteOfTheCall) {
    const std::vector<RouteCase> cases = routeCases();
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto metrics = make(c.key);
        EXPECT_EQ(c.prefix + "|", metrics->generateMetricNamePrefix());

        // A single report registers the whole set of seven leaves, not just those it adds to. The
        // container dies at the end of each round and takes its pending registrations along, which
        // is why the next route finds only its own paths.
        metrics->reportCall(10);
        std::vector<std::string> leaves = kBaseLeaves;
        leaves.push_back(k95th);
        EXPECT_EQ(pathsUnder(c.prefix + "|", leaves), pendingPaths());
    }
}

// Ways of reaching a transaction whose paths coincide must be counted in one container: the
// reduced key keeps the path, and two keys reduce alike exactly when their paths are the same.
TEST_F(BTMetricsTest, KeysReduceAlikeExactlyWhenTheirPathsAreTheSame) {
    // The table holds groups with equal prefixes on purpose: five routes end in plain
    // "Component:5", three in "From:App:9|From:8" and two stop at "BT:17". Without such groups
    // only the unequal side of the comparison below would be tested between different routes.
    const std::vector<RouteCase> cases = routeCases();
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.prefix + "|", make(BTMetrics::pathKey(c.key))->generateMetricNamePrefix());
        // Reducing a key that is already reduced must change nothing, otherwise a lookup with a
        // stored key could miss its own container.
        EXPECT_EQ(BTMetrics::pathKey(c.key), BTMetrics::pathKey(BTMetrics::pathKey(c.key)));
        for (const RouteCase& other : cases) {
            // Checks both directions at once. Equal paths with unequal keys would split one metric
            // over two containers, and equal keys with unequal paths would mix the values of two
            // routes.
            EXPECT_EQ(c.prefix == other.prefix, BTMetrics::pathKey(c.key) == BTMetrics::pathKey(other.key))
                << other.name;
        }
    }
}

TEST_F(BTMetricsTest, PercentileMetricsRegisterWithTheirRollupTypes) {
    auto metrics = make();
    // An error carries no response time, yet the percentile metric registers with the rest.
    metrics->reportErrors(1);

    MetricRegistrationRequest body;
    registry_.registerMetrics(body);
    std::vector<std::string> percentiles;
    for (const RawMetricIdentifier& identifier : body.metricstoregister()) {
        if (identifier.name().find("Percentile") != std::string::npos) {
            percentiles.push_back(identifier.name());
            EXPECT_EQ((std::vector<std::string>{"AVERAGE", "INDIVIDUAL", "REGULAR_COUNTER"}),
                      (std::vector<std::string>{identifier.timerolluptype(), identifier.clusterrolluptype(),
                                                identifier.holetype()}));
        }
    }
    // Also guards the loop above: had no percentile been registered, the rollup types would never
    // have been compared and the test would pass without checking them.
    EXPECT_EQ(std::vector<std::string>{std::string("BTM|BTs|BT:17|Component:5|") + k95th}, percentiles);
}

TEST_F(BTMetricsTest, NothingRegistersBeforeTheTransactionHasItsIdAndEarlierValuesAreDiscarded) {
    // The fixture's transaction starts out registered with id 17, so it is first put back to a
    // state without an id.
    transaction_.onStateUpdate(test::transactionRecord("checkout", "WEB"), BusinessTransaction::DISCOVERED);
    auto metrics = make();
    metrics->reportCall(10);
    metrics->reportCalls(10, 2);
    metrics->reportErrors(1);
    metrics->reportRuntimeStatus(BusinessTransactionRuntime::SLOW);
    // Called while the id is still missing, so the call alone must not be taken as proof that the
    // transaction is registered.
    metrics->onBTRegistered();
    EXPECT_TRUE(pendingPaths().empty());
    // Stricter than a rollup without samples: a registered container would still upload its
    // percentile with zeros, while this one uploads nothing at all.
    EXPECT_TRUE(rollup(*metrics).empty());
    EXPECT_TRUE(metrics->empty());

    transaction_.onStateUpdate(test::registeredRecord("checkout", "WEB", 17), BusinessTransaction::REGISTERED);
    // The transaction has to be updated before this call. Registration then happens without
    // waiting for another report, and all seven leaves become pending.
    metrics->onBTRegistered();
    std::vector<std::string> leaves = kBaseLeaves;
    leaves.push_back(k95th);
    const std::string prefix = "BTM|BTs|BT:17|Component:5|";
    EXPECT_EQ(pathsUnder(prefix, leaves), pendingPaths());

    acceptAll(prefix);
    metrics->onBTRegistered();
    EXPECT_TRUE(pendingPaths().empty()) << "registered once only";
    // Only this call may be counted. The three calls of 10 ms reported earlier would otherwise
    // give a count of 4 and a minimum of 10.
    metrics->reportCall(20);
    const std::map<std::string, Uploaded> uploaded = rollup(*metrics);
    EXPECT_EQ(total(1), uploaded.at("Calls per Minute"));
    EXPECT_EQ(1, uploaded.at(k95th).count) << "the percentile keeps only samples taken since registration";
    EXPECT_EQ(20, uploaded.at(k95th).min);
}

TEST_F(BTMetricsTest, ReportsRollUpIntoTheirMetrics) {
    using Report = std::function<void(BTMetrics&)>;
    struct Case {
        std::string name;
        std::vector<Report> reports;
        std::map<std::string, Uploaded> uploaded;
    };
    // The fields are sum, count, minimum, maximum and latest value. A percentile without samples
    // uploads zeros in all of them.
    const Uploaded noSample = {0, 0, 0, 0, 0};
    // Metrics that got no report are absent from a rollup, except the percentile, which is present
    // even without samples. In an aggregated report the first number is the average time and the
    // second the number of calls: reportCalls(30, 10) adds 10 calls and a sum of 300. A NORMAL
    // status adds to none of the counters.
    const std::vector<Case> cases = {
        {"calls",
         std::vector<Report>(20, [](BTMetrics& m) { m.reportCall(40); }),
         {{"Calls per Minute", total(20)},
          {"Average Response Time (ms)", {800, 20, 40, 40, 40}},
          {k95th, {800, 20, 40, 40, 40}}}},
        {"aggregated calls",
         {[](BTMetrics& m) { m.reportCalls(30, 10); }},
         {{"Calls per Minute", total(10)},
          {"Average Response Time (ms)", {300, 10, 30, 30, 30}},
          {k95th, {300, 10, 30, 30, 30}}}},
        {"errors",
         {[](BTMetrics& m) { m.reportErrors(2); }, [](BTMetrics& m) { m.reportErrors(1); }},
         {{"Errors per Minute", total(3)}, {k95th, noSample}}},
        {"runtime statuses",
         {[](BTMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::NORMAL); },
          [](BTMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::SLOW); },
          [](BTMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::VERY_SLOW); },
          [](BTMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::STALL); },
          [](BTMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::STALL); }},
         {{"Number of Slow Calls", total(1)},
          {"Number of Very Slow Calls", total(1)},
          {"Stall Count", total(2)},
          {k95th, noSample}}},
    };
    const std::string prefix = "BTM|BTs|BT:17|Component:5|";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto metrics = make();
        for (const Report& report : c.reports) {
            report(*metrics);
        }
        // Reports made while the registration is still pending are kept and uploaded after it is
        // accepted, unlike those made before the transaction has an id.
        acceptAll(prefix);
        EXPECT_EQ(c.uploaded, rollup(*metrics));
        // The counters and the response time disappear and the percentile falls back to zeros, so
        // nothing of the first minute is uploaded twice.
        const std::map<std::string, Uploaded> next = rollup(*metrics);
        EXPECT_EQ((std::map<std::string, Uploaded>{{k95th, noSample}}), next) << "a rollup starts a new minute";
    }
}

// Requests left pending, more than a thread's stripe holds, with single errors among them:
// recorded run by run they give every metric the values of the same reports made one by one,
// the latest response time and the percentile estimate of the times in order included.
TEST_F(BTMetricsTest, PendingRequestsRecordAsTheirReportsMadeOneByOneWould) {
    // Cycling through five statuses for 100 requests gives 20 slow, 20 very slow and 20 stalled
    // ones, so the slow percentage comes to 60.
    const std::vector<BusinessTransactionRuntime> statuses = {
        BusinessTransactionRuntime::NORMAL, BusinessTransactionRuntime::SLOW, BusinessTransactionRuntime::NORMAL,
        BusinessTransactionRuntime::VERY_SLOW, BusinessTransactionRuntime::STALL};
    auto metrics = make();
    // Serves as the reference: it gets the same times in the same order as the container. The
    // P-square estimate depends on the order of its samples, so a container that recorded them in
    // another order could end with a different value.
    ExtendedPSquareAccumulator percentiles({95});
    std::int64_t timeTotal = 0;
    std::int64_t errors = 0;
    std::int64_t slow = 0;
    std::int64_t verySlow = 0;
    std::int64_t stalls = 0;
    const int requests = 100;
    std::int64_t time = 0;
    for (int i = 0; i < requests; ++i) {
        // 37 and 90 share no factor, so the first 90 requests take each time from 1 to 90 once, in
        // mixed order. That fixes the expected minimum and maximum; the last request, i = 99,
        // takes 3663 % 90 + 1 = 64, which must come out as the latest value.
        time = (i * 37) % 90 + 1;
        const BusinessTransactionRuntime status = statuses[i % statuses.size()];
        metrics->reportRequest(time, status, i % 3 == 0, i % 5 == 0);
        percentiles.report(time);
        timeTotal += time;
        errors += i % 3 == 0 ? 1 : 0;
        slow += status == BusinessTransactionRuntime::SLOW ? 1 : 0;
        verySlow += status == BusinessTransactionRuntime::VERY_SLOW ? 1 : 0;
        stalls += status == BusinessTransactionRuntime::STALL ? 1 : 0;
        // Every seventh request is followed by a separate error, 15 in all. With the 34 requests
        // that fail themselves the total is 49, so an error percentage of 49 is expected.
        if (i % 7 == 0) {
            metrics->reportErrors(1);
            ++errors;
        }
    }
    // Asked for before any rollup, so the percentages must include requests that are still
    // pending, and reading them must not take those requests out of the later upload.
    EXPECT_DOUBLE_EQ(100.0 * static_cast<double>(slow + verySlow + stalls) / requests, metrics->slowCallPercent());
    EXPECT_DOUBLE_EQ(100.0 * static_cast<double>(errors) / requests, metrics->errorCallPercent());

    acceptAll("BTM|BTs|BT:17|Component:5|");
    // Index 0 is the only configured percentile, the 95th. The upload carries the estimate as
    // latest value and estimate times count as sum, while minimum and maximum stay those of the
    // real samples.
    const std::int64_t estimate = percentiles.percentileValue(0);
    EXPECT_EQ((std::map<std::string, Uploaded>{{"Calls per Minute", total(requests)},
                                               {"Errors per Minute", total(errors)},
                                               {"Average Response Time (ms)", {timeTotal, requests, 1, 90, time}},
                                               {"Number of Slow Calls", total(slow)},
                                               {"Number of Very Slow Calls", total(verySlow)},
                                               {"Stall Count", total(stalls)},
                                               {k95th, {estimate * requests, requests, 1, 90, estimate}}}),
              rollup(*metrics));
}

TEST_F(BTMetricsTest, OneCallIsLoggedWithItsKeyAtTrace) {
    // The log shows the key as it was given: addId=4 appears although the path of a
    // cross-application call leaves the thread out. The aggregated report that follows must not
    // add a second line, hence the count of 1.
    auto metrics = make(fromOtherApp(9, true, false, {link("8", "", "HTTP")}, 4));
    metrics->reportCall(25);
    metrics->reportCalls(25, 3);
    EXPECT_EQ(1u, state_.capturedLog().count("BT Metric key "));
    EXPECT_TRUE(state_.capturedLog().contains(
        "BT Metric key AppId=9, continuing txn=1, cross app txn=1, federated txn=0, addId=4 ART 25"));
}

TEST_F(BTMetricsTest, PercentileConfigurationChoosesThePublishedPercentiles) {
    struct Case {
        std::string name;
        PercentileConfiguration config;
        std::vector<std::string> leaves;
        std::vector<std::string> warnings;
    };
    const std::string fraction = "Loss of precision, only integer percentile values suppported";
    // Each value is rounded first and then checked against 0 to 100. So 99.5 becomes 100 with a
    // precision warning, 50.0004 is close enough to 50 to pass silently, and 100.5 gives two
    // warnings, one for the fraction and one for the resulting 101. A NaN is only reported as
    // ignored. In the second case 1.2 still warns, although it rounds to 1 and is then dropped as
    // a repeat. A disabled or empty configuration leaves no percentile, not even the 95th.
    const std::vector<Case> cases = {
        {"fractions rounded, out of range ignored",
         percentileConfig(true, {95.0f, 99.5f, 50.0004f, 150.0f, -3.0f}),
         {"50th Percentile Response Time (ms)", "95th Percentile Response Time (ms)",
          "100th Percentile Response Time (ms)"},
         {fraction, "Ignored percentile value 150(cannot exceed 100)",
          "Ignored percentile value -3(cannot exceed 100)"}},
        {"ordinal suffixes, repeats dropped",
         percentileConfig(true, {22.0f, 3.0f, 1.0f, 2.0f, 11.0f, 21.0f, 0.0f, 2.0f, 1.2f}),
         {"0th Percentile Response Time (ms)", "1st Percentile Response Time (ms)", "2nd Percentile Response Time (ms)",
          "3rd Percentile Response Time (ms)", "11th Percentile Response Time (ms)",
          "21th Percentile Response Time (ms)", "22th Percentile Response Time (ms)"},
         {fraction}},
        {"halves round away from zero",
         percentileConfig(true, {100.4f, 100.5f, -0.5f}),
         {"100th Percentile Response Time (ms)"},
         {fraction, fraction, "Ignored percentile value 101(cannot exceed 100)", fraction,
          "Ignored percentile value -1(cannot exceed 100)"}},
        {"not a number",
         percentileConfig(true, {std::numeric_limits<float>::quiet_NaN(), 90.0f}),
         {"90th Percentile Response Time (ms)"},
         {"Ignored percentile value nan(cannot exceed 100)"}},
        {"disabled", percentileConfig(false, {50.0f, 90.0f}), {}, {}},
        {"no values", percentileConfig(true, {}), {}, {}},
    };
    const std::string prefix = "BTM|BTs|BT:17|Component:5|";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool registeredFirst : {false, true}) {
            SCOPED_TRACE(registeredFirst ? "replaced after registration" : "replaced before registration");
            auto metrics = make();
            if (registeredFirst) {
                metrics->reportCall(10);
                acceptAll(prefix);
            }
            // Drops the lines logged by the setup, so that the warnings collected below come from
            // updatePercentileConfig alone.
            state_.capturedLog().clear();
            metrics->updatePercentileConfig(c.config);

            std::vector<std::string> warnings;
            for (const auto& line : state_.capturedLog().lines()) {
                if (line.level == LogLevel::WARN) {
                    EXPECT_EQ(AGENT_CHANNEL, line.channel);
                    warnings.push_back(line.message);
                }
            }
            EXPECT_EQ(c.warnings, warnings);

            // After registration only the new percentiles become pending, because the six base
            // metrics are already accepted. They register at once without a report, and a 95th in
            // the new configuration registers again like any other.
            std::vector<std::string> leaves = c.leaves;
            if (!registeredFirst) {
                leaves.insert(leaves.end(), kBaseLeaves.begin(), kBaseLeaves.end());
                metrics->reportCall(40);
            }
            EXPECT_EQ(pathsUnder(prefix, leaves), pendingPaths());
            acceptAll(prefix);

            metrics->reportCalls(40, 20);
            // Replaced before registration, the new percentiles also see the call of 40 ms that
            // triggers it, 1 + 20 samples. Replaced afterwards, they start empty: the earlier call
            // of 10 ms went to the old percentile, and the expected minimum of 40 shows that it
            // was not carried over.
            const std::int64_t samples = registeredFirst ? 20 : 21;
            std::map<std::string, Uploaded> percentiles;
            for (const auto& uploaded : rollup(*metrics)) {
                if (uploaded.first.find("Percentile") != std::string::npos) {
                    percentiles.insert(uploaded);
                }
            }
            std::map<std::string, Uploaded> expected;
            for (const std::string& leaf : c.leaves) {
                expected[leaf] = {40 * samples, samples, 40, 40, 40};
            }
            EXPECT_EQ(expected, percentiles);
        }
    }
}

TEST_F(BTMetricsTest, ContainersCreatedAfterAConfigurationStartFromThe95th) {
    auto configured = make();
    configured->updatePercentileConfig(percentileConfig(true, {50.0f}));
    configured->reportCall(10);
    // A different thread id gives the second container its own path, so its 95th can be told apart
    // from the percentiles of the first.
    BTMetricKey other;
    other.threadAddId = 3;
    auto later = make(other);
    later->reportCall(10);

    const std::vector<std::string> paths = pendingPaths();
    EXPECT_EQ(1,
              std::count(paths.begin(), paths.end(), "BTM|BTs|BT:17|Component:5|50th Percentile Response Time (ms)"));
    EXPECT_EQ(1, std::count(paths.begin(), paths.end(), std::string("BTM|BTs|BT:17|Component:5|Th:3|") + k95th));
    // The default percentile was replaced before the first report, so it must not register
    // alongside the 50th.
    EXPECT_EQ(0, std::count(paths.begin(), paths.end(), std::string("BTM|BTs|BT:17|Component:5|") + k95th));
}

TEST_F(BTMetricsTest, SlowAndErrorPercentagesAreOfThisMinutesCalls) {
    using Report = std::function<void(BTMetrics&)>;
    struct Case {
        std::string name;
        std::vector<Report> reports;
        double slowPercent;
        double errorPercent;
    };
    const Report call = [](BTMetrics& m) { m.reportCall(10); };
    const Report error = [](BTMetrics& m) { m.reportErrors(1); };
    const Report slow = [](BTMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::SLOW); };
    const Report stall = [](BTMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::STALL); };
    const Report normal = [](BTMetrics& m) { m.reportRuntimeStatus(BusinessTransactionRuntime::NORMAL); };
    // Slow, very slow and stalled calls together make up the slow share, so one slow and one
    // stalled of four give 50. The divisor is the number of calls, not of reports: reportCalls(30,
    // 10) with one error gives 10. Without any call both shares are 0 instead of a division by
    // zero.
    const std::vector<Case> cases = {
        {"four calls, one slow, one stalled", {call, call, call, call, slow, stall, normal}, 50.0, 0.0},
        {"no call", {slow, stall, error}, 0.0, 0.0},
        {"an aggregated report counts all its calls",
         {[](BTMetrics& m) { m.reportCalls(30, 10); }, error, slow},
         10.0,
         10.0},
        {"errors counted in bulk", {call, call, call, call, [](BTMetrics& m) { m.reportErrors(3); }}, 0.0, 75.0},
        {"three calls, one error", {call, call, call, error}, 0.0, 100.0 / 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto metrics = make();
        for (const Report& report : c.reports) {
            report(*metrics);
        }
        EXPECT_DOUBLE_EQ(c.slowPercent, metrics->slowCallPercent());
        EXPECT_DOUBLE_EQ(c.errorPercent, metrics->errorCallPercent());
    }
}

TEST_F(BTMetricsTest, DestroyingARegisteredContainerForgetsEveryMetric) {
    auto accepted = make();
    // Two percentiles and the six base metrics make eight, exactly the limit set below.
    accepted->updatePercentileConfig(percentileConfig(true, {50.0f, 90.0f}));
    accepted->reportCall(1);
    const std::string prefix = "BTM|BTs|BT:17|Component:5|";
    acceptAll(prefix);
    // Lowered only after the metrics are accepted, so the registry is full with this container's
    // metrics and destroying it must free room again.
    state_.updateProperty("velanor.agent.metricLimits", "8");
    EXPECT_TRUE(registry_.atCapacity());
    accepted.reset();
    EXPECT_FALSE(registry_.atCapacity());

    // The second half covers metrics that were never accepted: six base leaves and the default
    // 95th wait in the registry, and destroying the container must withdraw all seven.
    auto pending = make();
    pending->reportCall(1);
    EXPECT_EQ(7u, registry_.pendingMetricCount());
    pending.reset();
    EXPECT_EQ(0u, registry_.pendingMetricCount());
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace vln
