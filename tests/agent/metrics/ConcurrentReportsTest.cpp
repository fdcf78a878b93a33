/*
 * Runs eight threads that report into the same metric containers at once and checks that the
 * uploaded totals match what was reported. One test lets the threads race for the first
 * registration; the others let thread 0 collect repeatedly while seven threads report, then
 * collect once more and compare the sums. Tests that collect during reports on the containers
 * first register and accept the paths and discard the values of that warm-up. Expected totals
 * follow from the fixed number of reports and the repeating times of timeOf().
 */
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentMetricData.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/backends/Backend.h"
#include "agent/backends/BackendMetrics.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/IdentifyingProperties.h"
#include "agent/metrics/AppMetrics.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/ThreadAddId.h"
#include "agent/metrics/TierMetrics.h"
#include "agent/metrics/TopSummaryStatsCollector.h"
#include "agent/transactions/BTMetrics.h"
#include "agent/transactions/BusinessTransaction.h"
#include "tests/support/MetricUploads.h"
#include "tests/support/RunConcurrently.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TransactionRecords.h"

// Application threads end transactions and exit calls at the same time while holding the agent
// lock only shared: their reports into one container, the lazy registration the first of them
// triggers and a rollup must neither lose nor tear a report. The summaries take a request either
// as separate reports or whole; each report may be left pending with the thread's stripe.
namespace vln {
namespace agent {
namespace metrics {
namespace {

// The checks rely on these values: an even thread count splits evenly over two hops, 500 divides
// by 4 for the slow calls and by 2 for the errors, and at least 100 reports per thread are needed
// to reach every time from 1 to 100.
constexpr int kThreads = 8;
constexpr int kReportsPerThread = 500;
constexpr std::int64_t kAll = kThreads * kReportsPerThread;

void runConcurrently(const std::function<void(int)>& body) { test::runConcurrently(kThreads, body); }

// Response times of report i of a thread: 1 to 100 ms.
std::int64_t timeOf(int i) { return i % 100 + 1; }

// Each thread goes through 1 to 100 five times, 5 x 5050 = 25250, so eight threads give 202000.
// Tests with seven reporters divide by kThreads and multiply again.
std::int64_t sumOfTimes() {
    std::int64_t sum = 0;
    for (int i = 0; i < kReportsPerThread; ++i) {
        sum += timeOf(i);
    }
    return sum * kThreads;
}

// Adds up values over several collections. The fields are plain integers because one thread at a
// time writes them: thread 0 during the run and the test itself afterwards.
struct Totals {
    std::int64_t sum = 0;
    std::int64_t count = 0;
};

// An HTTP backend of the registry, registered with id 42 and resolved to component 8.
std::shared_ptr<Backend> resolvedBackend(BackendRegistry& registry) {
    // The registry creates the backend as merely discovered. The record passed to onStateUpdate()
    // then supplies the id and the component, and component 8 is what later appears as
    // "Component:8" and "To:8" in the paths. The backend takes over ownership of the record.
    IdentifyingProperties properties;
    properties.addProperty("HOST", "h");
    std::shared_ptr<Backend> backend = registry.createDiscoveredBackend(properties, "HTTP", "HTTP", "h", true, false);
    auto record = std::make_unique<Backend::Record>();
    record->mutable_parent()->set_id(42);
    record->set_applicationcomponentid(8);
    backend->onStateUpdate(std::move(record), Backend::RESOLVED);
    return backend;
}

// True: whole requests (reportRequest); false: a report per count.
class ConcurrentReportsTest : public ::testing::TestWithParam<bool> {
protected:
    // The backend's own containers registered when it was resolved; only those under test
    // are left to register.
    ConcurrentReportsTest() { uploads_.acceptAll(""); }

    // Every metric of the containers below, with the values of one rollup, by whole path.
    std::map<std::string, test::UploadedMetric> rollupAll() {
        // Merging by path is enough because the containers upload under different prefixes; two
        // containers sharing a path would overwrite each other here.
        std::map<std::string, test::UploadedMetric> all;
        for (MetricContainer* container : containers()) {
            for (const auto& [path, value] : uploads_.rollup(*container)) {
                all[path] = value;
            }
        }
        return all;
    }

    // The tier exit-call containers are not listed, as their values come out of the rollup of
    // backendMetrics_. Adding them separately would be wrong for the totals.
    std::vector<MetricContainer*> containers() { return {&app_, &tier_, &bt_, &backendMetrics_}; }

    // A finished transaction as the registry and the transaction report it, and one exit call
    // of it on one of two asynchronous hops.
    void reportTransactionEnd(int thread, int i) {
        // The values depend on i alone, so each thread makes the same series of reports and totals
        // can be computed up front. One call in four is slow, starting with i = 0.
        const std::int64_t time = timeOf(i);
        const auto status = i % 4 == 0 ? BusinessTransactionRuntime::SLOW : BusinessTransactionRuntime::NORMAL;
        for (AppAgentMetricsWithSlowCalls* summary :
             {static_cast<AppAgentMetricsWithSlowCalls*>(&app_), static_cast<AppAgentMetricsWithSlowCalls*>(&tier_)}) {
            // Both branches must leave the same totals: one call, its status, one error and one
            // HTTP error.
            if (GetParam()) {
                summary->reportRequest(time, status, true, true);
                continue;
            }
            summary->reportCall(time);
            summary->reportRuntimeStatus(status);
            summary->reportErrors(1);
            summary->reportHttpErrors(1);
        }
        if (GetParam()) {
            bt_.reportRequest(time, status, true, true);
        } else {
            // The transaction gets no separate HTTP error report, unlike the summaries, and the
            // tests check no such count for it.
            bt_.reportCall(time);
            bt_.reportRuntimeStatus(status);
            bt_.reportErrors(1);
        }
        // Even threads use hop 0 and odd threads hop 1, so each hop receives half of the calls and
        // has its own tier exit-call container.
        backendMetrics_.reportCall(time, thread % 2);
    }

    // Containers are declared after the state, backend and transaction they refer to. Members are
    // destroyed in reverse order, so a container can still withdraw its metrics from a living
    // registry.
    test::TestAppAgentState state_{LogLevel::INFO};
    MetricRegistry& registry_ = *state_.metricRegistry;
    std::shared_ptr<Backend> backend_ = resolvedBackend(*state_.backendRegistry);
    BusinessTransaction transaction_{state_, test::registeredRecord("checkout", "WEB", 17), false};
    AppMetrics app_{registry_, state_};
    TierMetrics tier_{registry_, state_, kNoThreadAddId};
    BTMetrics bt_{transaction_, BTMetricKey()};
    BackendMetrics backendMetrics_{registry_, state_, ExitCallCustomMetricCategory::READ, *backend_};
    test::MetricUploads uploads_{registry_};
};

TEST_P(ConcurrentReportsTest, SimultaneousFirstReportsRegisterEveryPathOnceAndCountEveryReport) {
    // No report is made beforehand, so the threads compete to register the containers and the two
    // hops. A lost race must show neither as a doubled path nor as a missing count.
    runConcurrently([this](int thread) {
        for (int i = 0; i < kReportsPerThread; ++i) {
            reportTransactionEnd(thread, i);
        }
    });
    // 9 application, 9 tier, 7 transaction, 3 backend and 2 x 3 tier exit-call paths.
    EXPECT_EQ(34u, uploads_.pendingPaths().size());
    uploads_.acceptAll("");
    const auto uploaded = rollupAll();

    const std::string btPrefix = "BTM|BTs|BT:17|Component:5|";
    for (const std::string& prefix :
         std::vector<std::string>{"BTM|Application Summary|", "BTM|Application Summary|Component:5|", btPrefix}) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(kAll, uploaded.at(prefix + "Calls per Minute").sum);
        EXPECT_EQ(kAll, uploaded.at(prefix + "Errors per Minute").sum);
        // 125 of the 500 reports per thread are slow, which makes 1000 of 4000.
        EXPECT_EQ(kAll / 4, uploaded.at(prefix + "Number of Slow Calls").sum);
        const test::UploadedMetric time = uploaded.at(prefix + "Average Response Time (ms)");
        EXPECT_EQ(sumOfTimes(), time.sum);
        EXPECT_EQ(kAll, time.count);
        EXPECT_EQ(1, time.min);
        EXPECT_EQ(100, time.max);
    }
    EXPECT_EQ(kAll, uploaded.at("BTM|Application Summary|HTTP Error Codes per Minute").sum);
    EXPECT_EQ(kAll, uploaded.at(btPrefix + "95th Percentile Response Time (ms)").count);
    EXPECT_EQ(kAll, uploaded.at("BTM|Backends|Component:8|READ Calls per Minute").sum);
    // Four threads report on each hop, so 2000 calls are expected per path.
    for (const char* hop : {"0", "1"}) {
        EXPECT_EQ(kAll / 2, uploaded
                                .at(std::string("BTM|Application Summary|Component:5|Th:") + hop +
                                    "|Exit Call:HTTP|To:8|READ Calls per Minute")
                                .sum);
    }
}

// Every report lands in exactly one minute, and within one rollup of a container the call
// count, the response-time count and the percentile samples describe the same calls.
TEST_P(ConcurrentReportsTest, RollupsDuringReportsNeitherLoseNorSplitAReport) {
    // Threads 0 and 1 stand for the two hops, so these two reports register every path used later.
    // The rollup after acceptance throws their values away, and the totals below start from zero.
    reportTransactionEnd(0, 0);
    reportTransactionEnd(1, 0);
    uploads_.acceptAll("");
    rollupAll();

    const std::string btPrefix = "BTM|BTs|BT:17|Component:5|";
    const std::vector<std::string> prefixes = {"BTM|Application Summary|", "BTM|Application Summary|Component:5|",
                                               btPrefix, "BTM|Backends|Component:8|READ "};
    std::map<std::string, Totals> calls;
    std::map<std::string, Totals> times;
    // Thread 0 collects, so seven reporters remain. Each counts itself out after its last report.
    std::atomic<int> reportersLeft{kThreads - 1};
    auto addUp = [&](const std::map<std::string, test::UploadedMetric>& uploaded) {
        for (const std::string& prefix : prefixes) {
            const auto call = uploaded.find(prefix + "Calls per Minute");
            const auto time = uploaded.find(prefix + "Average Response Time (ms)");
            // A metric without values in a rollup is missing from the map and counts as 0, which
            // happens when thread 0 collects faster than the others report.
            const std::int64_t callCount = call == uploaded.end() ? 0 : call->second.sum;
            const std::int64_t timeCount = time == uploaded.end() ? 0 : time->second.count;
            // Checked for each single rollup, not just at the end: a call counted in one minute
            // with its time in the next would still give correct totals but fail here.
            EXPECT_EQ(callCount, timeCount) << prefix;
            calls[prefix].sum += callCount;
            times[prefix].sum += time == uploaded.end() ? 0 : time->second.sum;
            if (prefix == btPrefix && callCount != 0) {
                EXPECT_EQ(callCount, uploaded.at(btPrefix + "95th Percentile Response Time (ms)").count);
            }
        }
    };
    runConcurrently([&](int thread) {
        if (thread == 0) {
            // Testing at the end guarantees at least one rollup, even if the reporters finish
            // first.
            do {
                addUp(rollupAll());
            } while (reportersLeft.load() != 0);
            return;
        }
        for (int i = 0; i < kReportsPerThread; ++i) {
            reportTransactionEnd(thread, i);
        }
        --reportersLeft;
    });
    // Reports may land between the last rollup of thread 0 and its look at the counter, so the
    // remainder has to be collected here.
    addUp(rollupAll());

    const std::int64_t reporters = kThreads - 1;
    for (const std::string& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        // Seven reporters make 7 x 500 = 3500 calls with a total time of 176750 ms. More would
        // mean a report counted twice, less a lost one.
        EXPECT_EQ(reporters * kReportsPerThread, calls[prefix].sum);
        EXPECT_EQ(sumOfTimes() / kThreads * reporters, times[prefix].sum);
    }
}

// Exit calls of the tier's own thread find its tier exit-call container without the backend
// container's mutex, and both containers leave the calls and errors of threads that meet there
// pending: each still counts every call and error once, and no rollup splits a call.
TEST_F(ConcurrentReportsTest, ExitCallsOfManyThreadsCountOnceInTheBackendAndItsTierAcrossRollups) {
    // As a TEST_F this runs once and has no parameter, so it must not use reportTransactionEnd(),
    // which calls GetParam(). It reports to the backend directly.
    const std::vector<std::string> prefixes = {"BTM|Backends|Component:8|READ ",
                                               "BTM|Application Summary|Component:5|Exit Call:HTTP|To:8|READ "};
    // One call registers both the backend container and its tier exit-call container. Its 1 ms is
    // removed by the rollup below.
    backendMetrics_.reportCall(1, kNoThreadAddId);
    uploads_.acceptAll("");
    uploads_.rollup(backendMetrics_);

    // Here count holds the number of calls or errors and sum the response time, unlike the test
    // above, which keeps call numbers in sum.
    std::map<std::string, Totals> calls;
    std::map<std::string, Totals> errors;
    std::atomic<int> reportersLeft{kThreads - 1};
    auto addUp = [&] {
        const std::map<std::string, test::UploadedMetric> uploaded = uploads_.rollup(backendMetrics_);
        for (const std::string& prefix : prefixes) {
            const auto call = uploaded.find(prefix + "Calls per Minute");
            const auto time = uploaded.find(prefix + "Average Response Time (ms)");
            const auto error = uploaded.find(prefix + "Errors per Minute");
            const std::int64_t callCount = call == uploaded.end() ? 0 : call->second.sum;
            EXPECT_EQ(callCount, time == uploaded.end() ? 0 : time->second.count) << prefix;
            calls[prefix].count += callCount;
            calls[prefix].sum += time == uploaded.end() ? 0 : time->second.sum;
            errors[prefix].count += error == uploaded.end() ? 0 : error->second.sum;
        }
    };
    runConcurrently([&](int thread) {
        if (thread == 0) {
            do {
                addUp();
            } while (reportersLeft.load() != 0);
            return;
        }
        for (int i = 0; i < kReportsPerThread; ++i) {
            backendMetrics_.reportCall(timeOf(i), kNoThreadAddId);
            // Only even i report an error, 250 per thread, so a mix-up of the pending calls and
            // errors would change one of the totals.
            if (i % 2 == 0) {
                backendMetrics_.reportErrors(1, kNoThreadAddId);
            }
        }
        --reportersLeft;
    });
    addUp();

    const std::int64_t reporters = kThreads - 1;
    for (const std::string& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(reporters * kReportsPerThread, calls[prefix].count);
        EXPECT_EQ(sumOfTimes() / kThreads * reporters, calls[prefix].sum);
        // Seven reporters with 250 errors each give 1750, expected in the backend and in the tier
        // alike.
        EXPECT_EQ(reporters * kReportsPerThread / 2, errors[prefix].count);
    }
}

TEST_F(ConcurrentReportsTest, TopSummaryStatisticsCountEveryCallAcrossDrains) {
    TopSummaryStatsCollector collector(state_);
    const std::vector<std::string> destinations = {"305", "App:9", "{[UNRESOLVED][17]}"};
    std::map<std::string, Totals> drained;
    std::atomic<int> reportersLeft{kThreads - 1};
    // Reading also resets the collector, so the drained items are added up by destination instead
    // of replacing the previous ones.
    auto drain = [&] {
        com::orrisant::ee::dto::pb::TopSummaryStatsItemList list;
        collector.getAndResetTopSummaryStats(list);
        for (const auto& item : list.topsummarystatsitemlist()) {
            drained[item.detailstring()].count += item.count();
            drained[item.detailstring()].sum += item.totaltime();
        }
    };
    runConcurrently([&](int thread) {
        if (thread == 0) {
            do {
                drain();
            } while (reportersLeft.load() != 0);
            return;
        }
        for (int i = 0; i < kReportsPerThread; ++i) {
            // There are three destinations and the time also depends on i % 3, so a given
            // destination is always reported with the same time: 50, 51 or 52 ms.
            const std::string& destination = destinations[i % destinations.size()];
            collector.reportCall(std::optional<std::string>("snapshot-" + std::to_string(thread)), "HTTP",
                                 "service " + destination, destination, 1, 50 + i % 3);
        }
        --reportersLeft;
    });
    drain();

    std::int64_t count = 0;
    std::int64_t total = 0;
    for (const auto& [name, totals] : drained) {
        count += totals.count;
        total += totals.sum;
    }
    EXPECT_EQ((kThreads - 1) * kReportsPerThread, count);
    // 500 reports give 25000 plus the remainders: 166 full rounds of 0 + 1 + 2 and a final 0 + 1,
    // 499 in all. That is 25499 per thread and 178493 for seven.
    std::int64_t perThread = 0;
    for (int i = 0; i < kReportsPerThread; ++i) {
        perThread += 50 + i % 3;
    }
    EXPECT_EQ((kThreads - 1) * perThread, total);
    // The last drain must leave no exit point type behind in the collector.
    EXPECT_EQ(0u, collector.exitPointTypeCount());
}

// Applies to the TEST_P tests, which run once with separate reports and once with whole requests.
// The names replace the default number in the test name and may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(ReportKinds, ConcurrentReportsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WholeRequests") : std::string("SeparateReports");
                         });

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace vln
