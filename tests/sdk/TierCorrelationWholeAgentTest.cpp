// Two tiers of one application in one process, each an application context with a controller
// stand-in of its own that registers whatever it is sent, on manual time: the objects
// registration's schedule, and a request of the first tier continued by the second through the
// correlation header the first tier's exit call gives the application.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AppAgentMetricData.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "tests/sdk/WholeAgentFixture.h"
#include "tests/support/MetricPathRegistrar.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;
using namespace std::chrono_literals;
using velanor::pb::Agent::Objects::RegistrationRequest;
using velanor::pb::Agent::Objects::RegistrationResponse;

// Both controllers give out this id, which makes the two tiers parts of one application; it comes
// back as "appId=11" in the header tier B produces.
constexpr std::int64_t kApplicationId = 11;
// Used both as the name of the application context and as its tier name. Transactions of tier B
// are begun with the same constant, so they find the context that SetUp added.
constexpr char kTierB[] = "orders";
// The manual wall clock starts 40 s into a minute, so with the agents switched on 30 ms later
// the metric upload runs 19.97 s after that and then every minute.
constexpr std::chrono::milliseconds kFirstRollup{19970};

// A controller of one tier that registers every transaction, backend and metric it is sent,
// numbering each kind from its own first id; it holds transactions back from its first objects
// registration answer.
class RegisteringController {
public:
    // Filled by position in the fixture, and all fields have the same type, so a swapped pair
    // would still compile: {22, 33, 44, 7, 42} is tier 22, node 33, machine 44, first transaction
    // 7 and first backend 42.
    struct Ids {
        std::int64_t tier;
        std::int64_t node;
        std::int64_t machine;
        std::int64_t firstTransaction;
        std::int64_t firstBackend;
    };

    // The handlers installed here capture this, so the object must stay at its address and outlive
    // the requests they answer.
    RegisteringController(ControllerStandIn& standIn, const Ids& ids) : standIn_(standIn), ids_(ids) {
        velanor::pb::Agent::AgentConfigResponse configuration;
        configuration.set_issuccess(true);
        configuration.set_applicationid(kApplicationId);
        configuration.set_componentid(ids.tier);
        configuration.set_componentnodeid(ids.node);
        configuration.set_machineid(ids.machine);
        const std::string instance = "/controller/instance/" + std::to_string(ids.machine);
        // The same configuration is served under instance 0 and under the machine id it assigns,
        // so an agent gets it before and after it has learned that id. For tier A the second path
        // starts with /controller/instance/44.
        standIn.respond("/controller/instance/0/applicationConfiguration_PB_2",
                        StandInResponse::protobuf(configuration));
        standIn.respond(instance + "/applicationConfiguration_PB_2", StandInResponse::protobuf(configuration));
        standIn.respond(instance + "/metrics_PB_2", metricDataAnswer());
        velanor::pb::Agent::EventDataResponse events;
        events.set_issuccess(true);
        standIn.respond(instance + "/events_PB_2", StandInResponse::protobuf(events));
        objectsPath_ = instance + "/btregistration_PB_2";
        standIn.respondWith(objectsPath_, [this](const RecordedRequest& request) { return registerObjects(request); });
        // Metric registration is addressed by node id, not by machine id as the paths above are:
        // 33 for tier A.
        metricsPath_ = "/controller/rest/v1/appagent/" + std::to_string(ids.node) + "/metrics";
        standIn.respondWith(metricsPath_,
                            [this](const RecordedRequest& request) { return metrics_.registerMetrics(request); });
    }

    // Gives the registrations since the start of the test, not since the last call, so the tests
    // compare running totals. Bodies that do not parse are left out.
    std::vector<RegistrationRequest> objectsRegistrations() const {
        std::vector<RegistrationRequest> bodies;
        for (const auto& request : standIn_.requests()) {
            RegistrationRequest body;
            if (request.path() == objectsPath_ && request.parseBody(body)) {
                bodies.push_back(body);
            }
        }
        return bodies;
    }

    // The paths of the metrics that an upload carried calls or values for.
    std::set<std::string> uploadedPaths() const {
        std::set<std::string> paths;
        for (const auto& request : standIn_.requests()) {
            velanor::pb::Agent::MetricDataRequest body;
            if (request.path() != kInstanceMetricsPath(ids_.machine) || !request.parseBody(body)) {
                continue;
            }
            for (const auto& metric : body.data()) {
                // Uploads carry just the numeric id, so the path comes from the registrar that
                // assigned it. Metrics without a known path or with a count of zero are dropped.
                const std::string path = metrics_.pathOf(metric.metricid());
                if (!path.empty() && metric.count() > 0) {
                    paths.insert(path);
                }
            }
        }
        return paths;
    }

private:
    // Must build the same path that the constructor installs the metrics answer under, or
    // uploadedPaths() would find no uploads.
    static std::string kInstanceMetricsPath(std::int64_t machine) {
        return "/controller/instance/" + std::to_string(machine) + "/metrics_PB_2";
    }

    StandInResponse registerObjects(const RecordedRequest& request) {
        RegistrationRequest body;
        RegistrationResponse answer;
        answer.set_issuccess(request.parseBody(body));
        // Guards the counters below, which requests handled at the same time would otherwise share
        // unprotected.
        const std::lock_guard<std::mutex> lock(mutex_);
        // The counter is read before it is raised: the first answer compares 0 > 0 and says no,
        // the second 1 > 0 and says yes, as do later ones.
        answer.set_btregistrationattempted(answeredObjects_++ > 0);
        if (answer.btregistrationattempted()) {
            for (const auto& transaction : body.transactionstoregister()) {
                auto* registered = answer.add_registeredtransactions();
                *registered = transaction;
                // The id belongs four levels up the copied message's parents. Ids run on across
                // requests: tier A's first transaction gets 7, the next 8.
                registered->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(
                    ids_.firstTransaction + nextTransaction_++);
            }
        }
        // Backends are registered in the first answer too. That gives the tests a phase in which
        // the backend has an id while the transaction is still known by name.
        for (const auto& backend : body.backendstoregister()) {
            auto* registered = answer.add_registeredbackends();
            *registered = backend;
            registered->mutable_parent()->set_id(ids_.firstBackend + nextBackend_++);
        }
        return StandInResponse::protobuf(answer);
    }

    ControllerStandIn& standIn_;
    const Ids ids_;
    std::string objectsPath_;
    std::string metricsPath_;
    mutable std::mutex mutex_;
    int answeredObjects_ = 0;
    std::int64_t nextTransaction_ = 0;
    std::int64_t nextBackend_ = 0;
    MetricPathRegistrar metrics_;
};

// Tier A is the default agent (tier 22), tier B the application context "orders" (tier 23).
class TierCorrelationTest : public StandInAgentTest {
protected:
    void SetUp() override {
        StandInAgentTest::SetUp();
        // The factory has to be replaced after the base SetUp, which installs the native one, and
        // before vln_sdk_init, so that both agents run on the manual clock.
        sdk::getGlobalContext().setAgentFactory(
            [this](const sdk::ControllerInfo& controllerInfo, const sdk::AgentInfo& agentInfo,
                   const sdk::AgentConfig& agentConfig, const sdk::LoggingConfig&,
                   sdk::AgentInitializationWatcher& watcher, bool flush) -> std::unique_ptr<sdk::IAgent> {
                auto logger = std::make_unique<ExchangeLogger>();
                // The agent owns its logger; this pointer is for watching it and is valid as long
                // as that agent lives.
                loggers_.push_back(logger.get());
                return std::make_unique<sdk::NativeAgent>(controllerInfo, agentInfo, agentConfig, std::move(logger),
                                                          watcher, flush, time_.timeSource());
            });
        vln_context_config* tierB = vln_context_config_init(kTierB);
        vln_context_config_set_tier_name(tierB, kTierB);
        vln_context_config_set_node_name(tierB, "orders-1");
        vln_context_config_set_controller_host(tierB, standInB_.host().c_str());
        vln_context_config_set_controller_port(tierB, standInB_.port());
        vln_context_config_set_controller_account(tierB, kAccount);
        vln_context_config_set_controller_access_key(tierB, kAccessKey);
        ASSERT_EQ(vln_sdk_add_app_context(tierB), 0);
        ASSERT_EQ(vln_sdk_init(config_), 0);
        time_.advance(30ms);
        ASSERT_TRUE(sdk::getGlobalContext().waitUntilReady(10000));
        // Taken after the 30 ms step, so times given to passTo() count from the moment the agents
        // are on.
        enabledAt_ = time_.clock().steadyNow();
        // Checked before settled(), which would return true at once for an empty list.
        ASSERT_EQ(loggers_.size(), 2u);
        ASSERT_TRUE(settled());

        vln_backend_declare("HTTP", "orders-service");
        vln_backend_set_identifying_property("orders-service", "HOST", "orders");
        ASSERT_EQ(vln_backend_add("orders-service"), 0);
        vln_backend_declare("DB", "orders-db");
        vln_backend_set_identifying_property("orders-db", "HOST", "db1");
        ASSERT_EQ(vln_backend_add("orders-db"), 0);
    }

    bool settled() const {
        for (const ExchangeLogger* logger : loggers_) {
            if (!logger->settled()) {
                return false;
            }
        }
        return true;
    }

    // Moves the clock to this long after the agents were switched on, a second at a time,
    // letting the exchanges of each step end before the next.
    bool passTo(std::chrono::milliseconds sinceEnabled) {
        // From 5 s to 14.9 s this makes nine steps of one second and one of 900 ms. A target
        // already reached returns true without moving the clock; false means that some exchange
        // did not settle.
        for (;;) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(time_.clock().steadyNow() - enabledAt_);
            if (elapsed >= sinceEnabled) {
                return true;
            }
            // The type is spelled out because the two arguments, milliseconds and seconds, differ
            // and std::min could not deduce one.
            time_.advance(std::min<std::chrono::milliseconds>(sinceEnabled - elapsed, 1s));
            if (!settled()) {
                return false;
            }
        }
    }

    // One request of tier A calling tier B's service: the header the application receives.
    static std::string callFromTierA() {
        // The null header starts a new request instead of continuing one. The outgoing header is
        // copied into a string before the call and the transaction end.
        vln_bt_handle bt = vln_bt_begin("Checkout", nullptr);
        vln_exitcall_handle call = vln_exitcall_begin(bt, "orders-service");
        const std::string header = vln_exitcall_get_correlation_header(call);
        vln_exitcall_end(call);
        vln_bt_end(bt);
        return header;
    }

    // Tier B continues the request of the header and calls its database: that call's header.
    static std::string continueOnTierB(const std::string& header) {
        // The header decides which transaction this is: the tests find tier A's id in the result,
        // although the name given here is "Orders".
        vln_bt_handle bt = vln_bt_begin_with_app_context(kTierB, "Orders", header.c_str());
        vln_exitcall_handle call = vln_exitcall_begin(bt, "orders-db");
        const std::string outgoing = vln_exitcall_get_correlation_header(call);
        vln_exitcall_end(call);
        vln_bt_end(bt);
        return outgoing;
    }

    ControllerStandIn standInB_;
    RegisteringController controllerA_{standIn_, {22, 33, 44, 7, 42}};
    RegisteringController controllerB_{standInB_, {23, 34, 45, 70, 43}};
    ManualTime time_;
    std::vector<ExchangeLogger*> loggers_;
    std::chrono::steady_clock::time_point enabledAt_;
};

// Steps just short of each due time and then onto it: nothing at 4.9 s, one registration at 5 s,
// still one at 14.9 s, a second at 15 s.
TEST_F(TierCorrelationTest, ObjectsAreRegisteredFirstAfterFiveSecondsThenEveryTenWhileSomeAwaitIt) {
    callFromTierA();
    ASSERT_TRUE(passTo(4900ms));
    EXPECT_TRUE(controllerA_.objectsRegistrations().empty());
    EXPECT_TRUE(controllerB_.objectsRegistrations().empty());

    ASSERT_TRUE(passTo(5s));
    const auto firstA = controllerA_.objectsRegistrations();
    ASSERT_EQ(firstA.size(), 1u);
    ASSERT_EQ(firstA[0].transactionstoregister_size(), 1);
    const auto& checkout = firstA[0].transactionstoregister(0);
    EXPECT_EQ(checkout.internalname(), "Checkout");
    EXPECT_FALSE(checkout.background());
    EXPECT_EQ(checkout.componentid(), 22);
    // SetUp adds two backends, but tier A has called just orders-service.
    EXPECT_EQ(firstA[0].backendstoregister_size(), 1);
    EXPECT_EQ(firstA[0].nodeid(), 33);
    ASSERT_EQ(controllerB_.objectsRegistrations().size(), 1u) << "the first is sent even with nothing to register";
    EXPECT_EQ(controllerB_.objectsRegistrations()[0].transactionstoregister_size(), 0);

    const std::string named = callFromTierA();
    // The first answer held the transaction back but registered the backend, so the header carries
    // the transaction's name together with backend id 42.
    EXPECT_NE(named.find("btname=Checkout*bttype="), std::string::npos) << named;
    EXPECT_NE(named.find("cidto={[UNRESOLVED][42]}"), std::string::npos) << named;

    ASSERT_TRUE(passTo(14900ms));
    EXPECT_EQ(controllerA_.objectsRegistrations().size(), 1u);
    ASSERT_TRUE(passTo(15s));
    EXPECT_EQ(controllerA_.objectsRegistrations().size(), 2u) << "the transaction was still waiting";
    EXPECT_EQ(controllerB_.objectsRegistrations().size(), 1u) << "nothing waits on tier B";
    const std::string registered = callFromTierA();
    EXPECT_EQ(registered.find("btname="), std::string::npos) << registered;
    // The second answer assigned id 7, which now replaces the name in the header.
    EXPECT_NE(registered.find("*btid=7*"), std::string::npos) << registered;

    ASSERT_TRUE(passTo(45s));
    // Thirty more seconds would have held three further ten-second turns; with nothing waiting,
    // none is used.
    EXPECT_EQ(controllerA_.objectsRegistrations().size(), 2u);
}

TEST_F(TierCorrelationTest, TierBContinuesTierAsRequestWithBothHopsAndTheUpstreamChainInItsMetrics) {
    callFromTierA();
    ASSERT_TRUE(passTo(15s));
    const std::string fromA = callFromTierA();
    ASSERT_NE(fromA.find("*btid=7*"), std::string::npos) << fromA;
    EXPECT_NE(fromA.find("cidfrom=22*etypeorder=HTTP*cidto={[UNRESOLVED][42]}"), std::string::npos) << fromA;

    // This first call also makes the database known to tier B's agent, which is what the
    // registration due by 25 s needs.
    EXPECT_NE(continueOnTierB(fromA).find("notxdetect=true"), std::string::npos)
        << "tier B's database is not registered yet";
    ASSERT_TRUE(passTo(25s));
    const std::string fromB = continueOnTierB(fromA);
    EXPECT_NE(fromB.find("appId=11*"), std::string::npos) << fromB;
    // The id is 7 from tier A's controller, not 70, where tier B's own numbering starts.
    EXPECT_NE(fromB.find("*btid=7*"), std::string::npos) << fromB;
    // Each hop appends to the lists: tier 23 follows 22, DB follows HTTP, and backend 43 follows
    // 42.
    EXPECT_NE(fromB.find("cidfrom=22,23*etypeorder=HTTP,DB*"), std::string::npos) << fromB;
    EXPECT_NE(fromB.find("cidto={[UNRESOLVED][42]},{[UNRESOLVED][43]}"), std::string::npos) << fromB;

    // Its metrics register at the next metric registration, and the minute after counts them.
    ASSERT_TRUE(passTo(75s));
    continueOnTierB(fromA);
    // Uploads run at 19.97 s and 79.97 s, so the call made at 75 s falls into the minute the
    // second one reports. The five seconds on top, up to 84.97 s, leave room for that upload.
    ASSERT_TRUE(passTo(kFirstRollup + 60s + 5s));
    const std::set<std::string> uploaded = controllerB_.uploadedPaths();
    const std::string chained = "BTM|BTs|BT:7|Component:22|Exit Call:HTTP|To:{[UNRESOLVED][42]}|Component:23|";
    bool found = false;
    for (const std::string& path : uploaded) {
        // With start position 0, rfind matches at the beginning or not at all, so this is a prefix
        // test. One matching path is enough, whatever metric name follows the chain.
        found = found || path.rfind(chained, 0) == 0;
    }
    EXPECT_TRUE(found) << "no upload under " << chained << "; uploaded: " << ::testing::PrintToString(uploaded);
}

}  // namespace
}  // namespace vln
