/*
 * Checks which metric paths the exit call containers register, when they register them, and which
 * values they upload. A test puts the backend into a resolution state, builds a container on the
 * shared registry, reports calls or errors, and compares the paths pending in the registry with an
 * expected list. Tests of values then accept the pending paths and compare the container's rollup.
 * Since the registry is shared, a list of pending paths covers every container alive in the test,
 * so containers that have reported must be destroyed before the next case starts.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/backends/Backend.h"
#include "agent/backends/BackendMetrics.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/IdentifyingProperties.h"
#include "agent/metrics/BackendOverflowMetricContainer.h"
#include "agent/metrics/CrossAppBTInboundMetrics.h"
#include "agent/metrics/CrossAppMetrics.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/ExitCallMetrics.h"
#include "tests/support/MetricUploads.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {
namespace metrics {
namespace {

using velanor::pb::Agent::MetricRegistrationRequest;
using Category = ExitCallCustomMetricCategory;

// A real backend of the state's registry, put into one of the resolution states that pick a
// destination format (target id 8). Its own containers start afresh after each change, so that
// only the containers under test register paths.
class ResolvableBackend {
public:
    // DISCOVERED leaves the backend without an id and INVALID gives it one in a state that may not
    // register. The other four each lead to a destination format: {[UNRESOLVED][42]}, 8, App:8 and
    // ExApp:8.
    enum class Resolution { DISCOVERED, UNRESOLVED, COMPONENT, APPLICATION, FEDERATED, INVALID };

    explicit ResolvableBackend(BackendRegistry& registry) {
        IdentifyingProperties properties;
        properties.addProperty("HOST", "h");
        backend_ = registry.createDiscoveredBackend(properties, "HTTP", "HTTP", "h", true, false);
        set(Resolution::UNRESOLVED);
    }

    // Changes the same Backend object in place, so a container built earlier sees the new state on
    // its next report or notice. The id is written as the parent id and is ignored for DISCOVERED.
    void set(Resolution resolution, std::int64_t id = 42) {
        // The record starts empty and takes over only the resolution info. The exit point type
        // thus survives each change, while a component or application id from an earlier state
        // does not.
        auto record = std::make_unique<Backend::Record>();
        *record->mutable_resolutioninfo() = backend_->record().resolutioninfo();
        if (resolution != Resolution::DISCOVERED) {
            record->mutable_parent()->set_id(id);
        }
        switch (resolution) {
            case Resolution::DISCOVERED:
                backend_->onStateUpdate(std::move(record), Backend::DISCOVERED);
                break;
            case Resolution::UNRESOLVED:
                backend_->onStateUpdate(std::move(record), Backend::REGISTERED);
                break;
            case Resolution::COMPONENT:
                record->set_applicationcomponentid(8);
                backend_->onStateUpdate(std::move(record), Backend::RESOLVED);
                break;
            case Resolution::APPLICATION:
                record->set_destinationapplicationid(8);
                backend_->onStateUpdate(std::move(record), Backend::RESOLVED);
                break;
            case Resolution::FEDERATED: {
                auto federated = std::make_unique<Backend::FederatedResolution>();
                federated->set_federatedapplicationentityid(8);
                backend_->onStateUpdate(std::move(record), std::move(federated), Backend::FEDERATED_RESOLVED);
                break;
            }
            case Resolution::INVALID:
                backend_->onStateUpdate(std::move(record), Backend::INVALID);
                break;
        }
        backend_->resetMetrics();
    }

    // Lets the wrapper be passed straight to the containers under test. The reference is good only
    // as long as the wrapper lives.
    operator const Backend&() const { return *backend_; }

private:
    std::shared_ptr<Backend> backend_;
};

using Resolution = ResolvableBackend::Resolution;

// The prefix is joined on as it is, so it must end in "|" or in a category and a space, as in
// "READ Calls per Minute". The three names stand in alphabetical order, so a single group can be
// compared with pendingPaths() without sorting.
std::vector<std::string> underPrefix(const std::string& prefix) {
    return {prefix + "Average Response Time (ms)", prefix + "Calls per Minute", prefix + "Errors per Minute"};
}

// Merges the groups into one sorted list, because the comparison with pendingPaths() is by
// position and the groups' paths interleave.
std::vector<std::string> joined(std::vector<std::vector<std::string>> groups) {
    std::vector<std::string> all;
    for (const auto& group : groups) {
        all.insert(all.end(), group.begin(), group.end());
    }
    std::sort(all.begin(), all.end());
    return all;
}

// The part of an uploaded metric that the tests compare. For the per-minute metrics below, sum
// holds the total and count is 1; for the average response time, sum is the total time and count
// the number of calls.
struct Value {
    std::int64_t sum;
    std::int64_t count;
    bool operator==(const Value& other) const { return sum == other.sum && count == other.count; }
};

// Lets GoogleTest print readable values when two maps differ.
std::ostream& operator<<(std::ostream& out, const Value& v) {
    return out << "{sum " << v.sum << " count " << v.count << "}";
}

class BackendMetricsTest : public ::testing::Test {
protected:
    std::vector<std::string> pendingPaths() const { return uploads_.pendingPaths(); }
    // Paths are told apart whole here, not by leaf.
    void acceptAll() { uploads_.acceptAll(""); }

    // Cuts each uploaded metric down to its sum and count, so that a test can compare the
    // container's whole result with one map.
    std::map<std::string, Value> rollup(MetricContainer& container) const {
        std::map<std::string, Value> values;
        for (const auto& [path, uploaded] : uploads_.rollup(container)) {
            values[path] = {uploaded.sum, uploaded.count};
        }
        return values;
    }

    // The order of these members matters: the registry reference, backend, transaction and uploads
    // are all initialized from state_, and as later members they are destroyed before it.
    test::TestAppAgentState state_;
    MetricRegistry& registry_ = *state_.metricRegistry;
    ResolvableBackend backend_{*state_.backendRegistry};
    BusinessTransaction transaction_{state_, test::registeredRecord("checkout", "WEB", 17), false};
    test::MetricUploads uploads_{registry_};
};

// One report must register six paths, three under the backend's prefix and three under the tier's.
// The thread id shows up only in the tier prefix: with id 3 it gains "Th:3|", while -1 adds
// nothing. A category other than NONE goes in front of the metric name in both.
TEST_F(BackendMetricsTest, BackendContainerRegistersItsPathsAndItsThreadsOnFirstReport) {
    struct Case {
        std::string name;
        Category category;
        Resolution resolution;
        std::int64_t threadAddId;
        std::string backendPrefix;
        std::string tierPrefix;
    };
    const std::vector<Case> cases = {
        {"unresolved", Category::NONE, Resolution::UNRESOLVED, -1, "BTM|Backends|Component:{[UNRESOLVED][42]}|",
         "BTM|Application Summary|Component:5|Exit Call:HTTP|To:{[UNRESOLVED][42]}|"},
        {"unresolved, READ", Category::READ, Resolution::UNRESOLVED, -1,
         "BTM|Backends|Component:{[UNRESOLVED][42]}|READ ",
         "BTM|Application Summary|Component:5|Exit Call:HTTP|To:{[UNRESOLVED][42]}|READ "},
        {"component, thread 3", Category::NONE, Resolution::COMPONENT, 3, "BTM|Backends|Component:8|",
         "BTM|Application Summary|Component:5|Th:3|Exit Call:HTTP|To:8|"},
        {"application, WRITE", Category::WRITE, Resolution::APPLICATION, -1, "BTM|Backends|App:8|WRITE ",
         "BTM|Application Summary|Component:5|Exit Call:HTTP|To:App:8|WRITE "},
        {"federated, MISC", Category::MISC, Resolution::FEDERATED, -1, "BTM|Backends|ExApp:8|MISC ",
         "BTM|Application Summary|Component:5|Exit Call:HTTP|To:ExApp:8|MISC "},
        {"READ_WRITE", Category::READ_WRITE, Resolution::COMPONENT, -1, "BTM|Backends|Component:8|READ_WRITE ",
         "BTM|Application Summary|Component:5|Exit Call:HTTP|To:8|READ_WRITE "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend_.set(c.resolution);
        // Built inside the loop so that it is destroyed before the next case; its paths would
        // otherwise still be pending and break the exact comparison.
        BackendMetrics metrics(registry_, state_, c.category, backend_);
        EXPECT_EQ(c.backendPrefix, metrics.generateMetricNamePrefix());
        metrics.reportCall(25, c.threadAddId);
        EXPECT_EQ(joined({underPrefix(c.backendPrefix), underPrefix(c.tierPrefix)}), pendingPaths());
    }
    EXPECT_TRUE(pendingPaths().empty()) << "destroyed containers forget their paths";
}

// Every report counts for the backend, and also for one tier container picked by the thread id:
// Th:3 for id 3, or the one without a thread segment for -1 or no id.
TEST_F(BackendMetricsTest, ReportsReachTheBackendAndTheThreadsTierExitCallContainer) {
    BackendMetrics metrics(registry_, state_, Category::NONE, backend_);
    metrics.reportCall(25, 3);
    metrics.reportCall(35, -1);
    // Four calls averaging 10 ms, so 40 ms is added to the time and 4 to the calls.
    metrics.reportCalls(10, 4, 3);
    metrics.reportErrors(2, 3);
    metrics.reportErrors(1);
    // All reports came before their paths were accepted, and the rollup must still contain them.
    acceptAll();

    const std::string backend = "BTM|Backends|Component:{[UNRESOLVED][42]}|";
    const std::string own = "BTM|Application Summary|Component:5|Exit Call:HTTP|To:{[UNRESOLVED][42]}|";
    const std::string thread = "BTM|Application Summary|Component:5|Th:3|Exit Call:HTTP|To:{[UNRESOLVED][42]}|";
    // Backend: 1 + 1 + 4 = 6 calls, 2 + 1 = 3 errors and 25 + 35 + 40 = 100 ms. Thread 3 has 5 of
    // those calls, with 25 + 40 = 65 ms, and the container without a thread has the remaining call
    // of 35 ms.
    const std::map<std::string, Value> expected = {
        {backend + "Calls per Minute", {6, 1}},
        {backend + "Errors per Minute", {3, 1}},
        {backend + "Average Response Time (ms)", {100, 6}},
        {own + "Calls per Minute", {1, 1}},
        {own + "Errors per Minute", {1, 1}},
        {own + "Average Response Time (ms)", {35, 1}},
        {thread + "Calls per Minute", {5, 1}},
        {thread + "Errors per Minute", {2, 1}},
        {thread + "Average Response Time (ms)", {65, 5}},
    };
    EXPECT_EQ(expected, rollup(metrics));
}

// Neither a report nor a notice may register anything while the backend has no id, or has one but
// is invalid. Once it is registered with id 42, the next notice registers the backend's paths and
// the tier's together, without another report.
TEST_F(BackendMetricsTest, BackendContainerWaitsForAValidBackendIdAndRegistersOnNotice) {
    struct Case {
        std::string name;
        std::int64_t id;
        Resolution resolution;
    };
    for (const Case& c :
         std::vector<Case>{{"no id", 0, Resolution::DISCOVERED}, {"invalid", 42, Resolution::INVALID}}) {
        SCOPED_TRACE(c.name);
        backend_.set(c.resolution, c.id);
        BackendMetrics metrics(registry_, state_, Category::NONE, backend_);
        metrics.reportCall(25, -1);
        metrics.onBackendRegistered();
        EXPECT_TRUE(pendingPaths().empty());

        backend_.set(Resolution::UNRESOLVED);
        metrics.onBackendRegistered();
        EXPECT_EQ(joined({underPrefix("BTM|Backends|Component:{[UNRESOLVED][42]}|"),
                          underPrefix("BTM|Application Summary|Component:5|Exit Call:HTTP|To:{[UNRESOLVED][42]}|")}),
                  pendingPaths());
    }
}

// Turning state_.enabled off holds back the tier container but not the backend's own. After it is
// turned on again, a report is enough to register the tier paths; no second notice is needed.
TEST_F(BackendMetricsTest, TierExitCallContainerNotAllowedWithItsBackendRegistersOnItsOwnNextReport) {
    state_.enabled = false;
    BackendMetrics metrics(registry_, state_, Category::NONE, backend_);
    metrics.onBackendRegistered();
    const std::string backend = "BTM|Backends|Component:{[UNRESOLVED][42]}|";
    EXPECT_EQ(underPrefix(backend), pendingPaths());

    state_.enabled = true;
    metrics.reportCall(5, -1);
    EXPECT_EQ(joined({underPrefix(backend),
                      underPrefix("BTM|Application Summary|Component:5|Exit Call:HTTP|To:{[UNRESOLVED][42]}|")}),
              pendingPaths());
}

// Here the backend is in the REGISTERED state but its id is 0, which counts as no id. Both ways to
// register are tried, the report and the direct call.
TEST_F(BackendMetricsTest, TierExitCallContainerOfABackendWithoutIdNeverRegisters) {
    backend_.set(Resolution::UNRESOLVED, 0);
    TierExitCallMetrics metrics(registry_, state_, Category::NONE, backend_, -1);
    metrics.reportCall(5);
    metrics.registerIfAllowed();
    EXPECT_TRUE(pendingPaths().empty());
}

// When the call does not continue an upstream transaction, the chain is ignored. Otherwise the
// path starts with the chain, and this call's own segment is added unless the last link already
// describes the same call on the same thread. A last link without an exit call is completed by
// this call instead: link 3 with thread 7 and own thread 4 gives "Component:3|Th:7|Th:4|Exit
// Call:HTTP|To:8|".
TEST_F(BackendMetricsTest, ExitCallPathsFollowTheUpstreamChain) {
    struct Case {
        std::string name;
        bool isContinuing;
        std::vector<UpstreamCallChainLink> chain;
        std::int64_t threadAddId;
        std::string prefix;
    };
    // Matches the call under test in full: from component 5 to component 8 over HTTP, with no
    // thread.
    const UpstreamCallChainLink sameCall{"5", "8", "HTTP", {}};
    const std::vector<Case> cases = {
        {"not continuing", false, {sameCall}, -1, "BTM|BTs|BT:17|Component:5|Exit Call:HTTP|To:8|"},
        {"not continuing, thread", false, {}, 4, "BTM|BTs|BT:17|Component:5|Th:4|Exit Call:HTTP|To:8|"},
        {"continuing, empty chain", true, {}, -1, "BTM|BTs|BT:17|Component:5|Exit Call:HTTP|To:8|"},
        {"last link is this call", true, {sameCall}, -1, "BTM|BTs|BT:17|Component:5|Exit Call:HTTP|To:8|"},
        {"last link on another thread",
         true,
         {sameCall},
         4,
         "BTM|BTs|BT:17|Component:5|Exit Call:HTTP|To:8|Component:5|Th:4|Exit Call:HTTP|To:8|"},
        {"last link with the thread",
         true,
         {{"5", "8", "HTTP", {2, 4}}},
         4,
         "BTM|BTs|BT:17|Component:5|Th:2|Th:4|Exit Call:HTTP|To:8|"},
        {"upstream tier",
         true,
         {{"3", "5", "JMS", {}}},
         -1,
         "BTM|BTs|BT:17|Component:3|Exit Call:JMS|To:5|Component:5|Exit Call:HTTP|To:8|"},
        {"link without exit call", true, {{"3", "", "", {}}}, -1, "BTM|BTs|BT:17|Component:3|Exit Call:HTTP|To:8|"},
        {"link without exit call, thread",
         true,
         {{"3", "", "", {7}}},
         4,
         "BTM|BTs|BT:17|Component:3|Th:7|Th:4|Exit Call:HTTP|To:8|"},
    };
    // Resolving to component 8 makes the destination "8", the same text as in sameCall; with
    // another resolution the last link would not match.
    backend_.set(Resolution::COMPONENT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExitCallMetrics metrics(registry_, state_, Category::NONE, backend_, transaction_, c.chain, c.isContinuing,
                                c.threadAddId);
        EXPECT_EQ(c.prefix, metrics.generateMetricNamePrefix());
    }
}

// An exit call path names both the transaction and the backend, so it can register only when both
// are known. The test starts with neither and supplies them one at a time, sending a notice after
// each.
TEST_F(BackendMetricsTest, ExitCallContainerRegistersOnceBackendAndTransactionHaveIds) {
    backend_.set(Resolution::UNRESOLVED, 0);
    transaction_.onStateUpdate(test::transactionRecord("checkout", "WEB"), BusinessTransaction::DISCOVERED);
    ExitCallMetrics metrics(registry_, state_, Category::READ, backend_, transaction_, {}, false, -1);
    metrics.reportCall(5);
    // The backend now has id 42, but the transaction is still only discovered, so the notice that
    // follows must change nothing.
    backend_.set(Resolution::UNRESOLVED);
    metrics.onExitCallRegistered();
    EXPECT_TRUE(pendingPaths().empty());

    transaction_.onStateUpdate(test::registeredRecord("checkout", "WEB", 17), BusinessTransaction::REGISTERED);
    metrics.onExitCallRegistered();
    const std::string prefix = "BTM|BTs|BT:17|Component:5|Exit Call:HTTP|To:{[UNRESOLVED][42]}|READ ";
    EXPECT_EQ(underPrefix(prefix), pendingPaths());
    acceptAll();
    metrics.reportCall(7);
    metrics.reportErrors(1);
    // The 5 ms call made before registration is kept: with the later 7 ms call it gives 2 calls
    // and 12 ms.
    const std::map<std::string, Value> expected = {{prefix + "Calls per Minute", {2, 1}},
                                                   {prefix + "Errors per Minute", {1, 1}},
                                                   {prefix + "Average Response Time (ms)", {12, 2}}};
    EXPECT_EQ(expected, rollup(metrics));
}

// The last argument of CrossAppMetrics picks the direction, "To:App:9" for true and "From:App:9"
// for false. The inbound transaction path starts with the local transaction 17 and component 5,
// then names the calling application 9, its tier 4 and its transaction 31.
TEST_F(BackendMetricsTest, CrossApplicationPrefixes) {
    CrossAppMetrics outbound(registry_, 9, "HTTP", true);
    CrossAppMetrics inbound(registry_, 9, "HTTP", false);
    CrossAppBTInboundMetrics transactionInbound(registry_, state_, 9, "4", 31, 17, "HTTP");
    EXPECT_EQ("BTM|Application Summary|Cross App|Exit Call:HTTP|To:App:9|", outbound.generateMetricNamePrefix());
    EXPECT_EQ("BTM|Application Summary|Cross App|Exit Call:HTTP|From:App:9|", inbound.generateMetricNamePrefix());
    EXPECT_EQ("BTM|BTs|BT:17|Component:5|Exit Call:HTTP|From:App:9|From:4|From:BT:31|",
              transactionInbound.generateMetricNamePrefix());

    // CrossAppMetrics is not given the state, so turning this flag off does not stop it. Only
    // outbound reports, hence only its three paths are pending.
    state_.enabled = false;
    outbound.reportCall(3);
    EXPECT_EQ(underPrefix("BTM|Application Summary|Cross App|Exit Call:HTTP|To:App:9|"), pendingPaths());
}

// Three reports share one path and must roll up to a sum of 3 with a count of 1.
TEST_F(BackendMetricsTest, UnmonitoredCallsAreSummedUnderTheirFixedPath) {
    BackendOverflowMetricContainer overflow(registry_);
    overflow.report(1);
    overflow.report(1);
    overflow.report(1);
    const std::string path = "Agent|Discovered Backends|Unmonitored Calls per Minute";
    ASSERT_EQ(std::vector<std::string>{path}, pendingPaths());

    // Only one path is pending, so entry 0 of the request is the one to look at.
    MetricRegistrationRequest body;
    registry_.registerMetrics(body);
    EXPECT_EQ("SUM", body.metricstoregister(0).timerolluptype());
    acceptAll();
    EXPECT_EQ((std::map<std::string, Value>{{path, {3, 1}}}), rollup(overflow));
}

// The first container registers three backend paths and three for thread 3, and has them accepted,
// so nothing is pending when it goes. The same six can become pending again only if its destructor
// removed them from the registry.
TEST_F(BackendMetricsTest, DestroyedRegisteredContainersForgetTheirMetrics) {
    {
        BackendMetrics metrics(registry_, state_, Category::NONE, backend_);
        metrics.reportCall(5, 3);
        ASSERT_EQ(6u, pendingPaths().size());
        acceptAll();
    }
    BackendMetrics again(registry_, state_, Category::NONE, backend_);
    again.reportCall(5, 3);
    EXPECT_EQ(6u, pendingPaths().size()) << "the same paths register afresh";
}

// Eight threads race to make the first report on shared containers. Every path must be registered
// exactly once, and no call may be lost, even one made while another thread is registering.
TEST_F(BackendMetricsTest, ConcurrentFirstReportsRegisterOnceAndCountEveryCall) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 200;
    backend_.set(Resolution::COMPONENT);
    BackendMetrics backendMetrics(registry_, state_, Category::NONE, backend_);
    ExitCallMetrics exitCallMetrics(registry_, state_, Category::NONE, backend_, transaction_, {}, false, -1);
    BackendOverflowMetricContainer overflow(registry_);

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The other
        // captures are references to locals, which stay alive until the threads are joined.
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int i = 0; i < kCallsPerThread; ++i) {
                // t % 2 gives four threads id 0 and four id 1, so two tier containers are also
                // created under contention. Id 0 is a real thread id and yields "Th:0|", unlike
                // -1.
                backendMetrics.reportCall(1, t % 2);
                backendMetrics.reportErrors(1, t % 2);
                exitCallMetrics.reportCall(1);
                overflow.report(1);
            }
        });
    }
    // Releases the spinning threads together, to bring their first reports as close to each other
    // as possible.
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }

    const std::string backend = "BTM|Backends|Component:8|";
    const std::string tier0 = "BTM|Application Summary|Component:5|Th:0|Exit Call:HTTP|To:8|";
    const std::string tier1 = "BTM|Application Summary|Component:5|Th:1|Exit Call:HTTP|To:8|";
    const std::string exitCall = "BTM|BTs|BT:17|Component:5|Exit Call:HTTP|To:8|";
    const std::string unmonitored = "Agent|Discovered Backends|Unmonitored Calls per Minute";
    // Four groups of three and the single overflow path make 13. The lists are compared whole, so
    // a path registered twice would fail here.
    EXPECT_EQ(
        joined({underPrefix(backend), underPrefix(tier0), underPrefix(tier1), underPrefix(exitCall), {unmonitored}}),
        pendingPaths());
    acceptAll();

    // 8 * 200 = 1600 calls in all and 800 for each thread id. Each call lasts 1 ms, so the summed
    // time equals the number of calls.
    constexpr std::int64_t kAll = kThreads * kCallsPerThread;
    constexpr std::int64_t kHalf = kAll / 2;
    const std::map<std::string, Value> expected = {
        {backend + "Calls per Minute", {kAll, 1}},
        {backend + "Errors per Minute", {kAll, 1}},
        {backend + "Average Response Time (ms)", {kAll, kAll}},
        {tier0 + "Calls per Minute", {kHalf, 1}},
        {tier0 + "Errors per Minute", {kHalf, 1}},
        {tier0 + "Average Response Time (ms)", {kHalf, kHalf}},
        {tier1 + "Calls per Minute", {kHalf, 1}},
        {tier1 + "Errors per Minute", {kHalf, 1}},
        {tier1 + "Average Response Time (ms)", {kHalf, kHalf}},
    };
    // The rollup of the backend's container includes its tier containers, so this one comparison
    // covers all nine metrics.
    EXPECT_EQ(expected, rollup(backendMetrics));
    EXPECT_EQ(kAll, rollup(exitCallMetrics).at(exitCall + "Calls per Minute").sum);
    EXPECT_EQ(kAll, rollup(overflow).at(unmonitored).sum);
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace vln
