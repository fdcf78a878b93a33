/*
 * Checks how exit calls are matched to backends, how a backend's state drives its metric
 * containers and what happens once the discovery limit is reached. Each test runs on a fixture
 * that owns a fresh agent state, borrows the registry from it and installs the default naming
 * rules. Exit calls go into the registry, controller records are fed to the backends as state
 * updates, and the effects are read back from caller counters, the captured log and the uploaded
 * metrics. Container pointers tell whether a state change replaced the metrics, so they are taken
 * before the change and compared after it.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "agent/backends/Backend.h"
#include "agent/backends/BackendCaller.h"
#include "agent/backends/BackendConfigList.h"
#include "agent/backends/BackendMetrics.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/ExitCallProperties.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/OverflowReporter.h"
#include "agent/metrics/CrossAppMetrics.h"
#include "agent/metrics/MetricContainer.h"
#include "tests/agent/backends/PropertiesOf.h"
#include "tests/support/MetricUploads.h"
#include "tests/support/TestAppAgentState.h"

namespace vln {
namespace agent {
namespace {

using Category = metrics::ExitCallCustomMetricCategory;
using test::Pairs;
using test::propertiesOf;

// An empty subtype falls back to the type, so exitCall("DB", ...) yields DB/DB. An exit call with
// a truly empty subtype can't be built here.
ExitCallProperties exitCall(const std::string& type, const Pairs& pairs, const std::string& displayName = "",
                            bool applyNamingRules = true, const std::string& subtype = "") {
    return {type, subtype.empty() ? type : subtype, propertiesOf(pairs), displayName, applyNamingRules};
}

ExitCallProperties httpCall(const std::string& host) { return exitCall("HTTP", {{"HOST", host}, {"PORT", "80"}}); }

// A controller record for the backend: its identity with the given ids (0 leaves one out).
std::unique_ptr<Backend::Record> recordFor(const Backend& backend, std::int64_t backendId, std::int64_t componentId = 0,
                                           std::int64_t applicationId = 0) {
    // The resolution info is copied from the backend's own record, so the update carries the same
    // identity and differs only in the ids set below.
    auto record = std::make_unique<Backend::Record>();
    *record->mutable_resolutioninfo() = backend.record().resolutioninfo();
    // With 0 the parent message stays unset, which is how a test makes a record for a backend that
    // has no id.
    if (backendId != 0) {
        record->mutable_parent()->set_id(backendId);
    }
    if (componentId != 0) {
        record->set_applicationcomponentid(componentId);
    }
    if (applicationId != 0) {
        record->set_destinationapplicationid(applicationId);
    }
    return record;
}

// A calling transaction that counts what its backend tells it.
class RecordingCaller : public BackendCaller {
public:
    // The counters are plain ints, so callbacks are expected on the test's own thread. The
    // concurrent test attaches no caller.
    void onBackendRegistered(const Backend&) override { ++registered; }
    void resetBackendCallMetrics(const Backend&) override { ++resets; }
    void removeBackendCall(const Backend&) override { ++removed; }

    int registered = 0;
    int resets = 0;
    int removed = 0;
};

// Holds the agent state and the callers shared by the tests. Members are destroyed in reverse
// order of declaration, so the state goes first and can still reach both callers.
class BackendTest : public ::testing::Test {
protected:
    // Installs the default rules before each test body. They give HTTP and DB calls their identity
    // and name, and web services have none, which some tests rely on.
    BackendTest() {
        BackendConfigs defaults;
        createDefaultBackendConfig(defaults);
        registry_.updateBackendConfig(defaults);
    }

    // Creates the backend directly instead of going through an exit call. The host serves both as
    // the only identifying property and as the display name, so different hosts give different
    // backends.
    std::shared_ptr<Backend> discovered(const std::string& host = "h") {
        return registry_.createDiscoveredBackend(propertiesOf({{"HOST", host}}), "HTTP", "HTTP", host, true, false);
    }

    // Sets the limit the way a controller would, as a node property with a text value. It may be
    // called in the middle of a test, because the registry reads the limit at each check.
    void setLimit(std::uint64_t limit) {
        com::orrisant::ee::dto::pb::NodeProperties update;
        auto* pair = update.add_namevaluepairs();
        pair->set_name("max-discovered-backends");
        pair->set_value(std::to_string(limit));
        state_.nodePropertiesManager->updateNodeProperties(update);
    }

    test::CapturingLogger& log() { return state_.capturedLog(); }

    // The minute's calls refused at the discovery limit, as uploaded.
    std::int64_t unmonitoredCalls() {
        // The registry puts the container for unmonitored calls at the front of the list, even
        // when there are no backends. The lookup by path throws if the metric is absent, so a
        // wrong container fails the test rather than reading as zero.
        std::list<metrics::MetricContainer*> containers;
        registry_.collectMetricContainers(containers);
        uploads_.acceptAll("");
        return uploads_.rollup(*containers.front()).at("Agent|Discovered Backends|Unmonitored Calls per Minute").sum;
    }

    // Declared before the state: backends tell their callers when they go with the registry.
    RecordingCaller caller_;
    RecordingCaller otherCaller_;
    test::TestAppAgentState state_;
    // Refers into state_, so it has to be declared after it. The same holds for uploads_, which is
    // bound to the state's metric registry.
    BackendRegistry& registry_ = *state_.backendRegistry;
    test::MetricUploads uploads_{*state_.metricRegistry};
};

// ---- The backend and its states ----

TEST_F(BackendTest, EachStateHasItsMetricEffectAndDestination) {
    // One row per way into a state. "reset" means that the own container is replaced and the
    // caller is told once, "registers" that the caller hears of a registration, and an empty
    // destination that generating one fails with a log message.
    struct Case {
        std::string name;
        std::function<void(Backend&)> enter;
        Backend::BackendState state;
        bool reset;
        bool registers;
        std::string destination;
    };
    const std::vector<Case> cases = {
        {"registered", [](Backend& b) { b.onStateUpdate(recordFor(b, 77), Backend::REGISTERED); }, Backend::REGISTERED,
         false, true, "{[UNRESOLVED][77]}"},
        {"resolved to a component", [](Backend& b) { b.onStateUpdate(recordFor(b, 77, 5), Backend::RESOLVED); },
         Backend::RESOLVED, true, true, "5"},
        {"resolved to an application", [](Backend& b) { b.onStateUpdate(recordFor(b, 77, 5, 12), Backend::RESOLVED); },
         Backend::RESOLVED, true, true, "App:12"},
        {"resolved without target", [](Backend& b) { b.onStateUpdate(recordFor(b, 77), Backend::RESOLVED); },
         Backend::RESOLVED, true, true, ""},
        {"federated",
         [](Backend& b) {
             // The federated id travels in a resolution object of its own beside the record, and
             // its 9 is what turns up in ExApp:9.
             auto resolution = std::make_unique<Backend::FederatedResolution>();
             resolution->set_federatedapplicationentityid(9);
             b.onStateUpdate(recordFor(b, 77), std::move(resolution), Backend::FEDERATED_RESOLVED);
         },
         Backend::FEDERATED_RESOLVED, true, true, "ExApp:9"},
        {"resolved before any call",
         [](Backend& b) { b.onStateUpdate(recordFor(b, 77, 5), Backend::RESOLVED_NOT_CALLED); },
         Backend::RESOLVED_NOT_CALLED, false, false, "5"},
        {"re-resolved", [](Backend& b) { b.onStateUpdate(recordFor(b, 77), Backend::RERESOLVED); }, Backend::RERESOLVED,
         true, true, "{[UNRESOLVED][77]}"},
        {"component id", [](Backend& b) { b.onStateUpdate(3, Backend::RESOLVED); }, Backend::RESOLVED, true, true, "3"},
        {"invalid", [](Backend& b) { b.onStateUpdate(recordFor(b, 77), Backend::INVALID); }, Backend::INVALID, true,
         false, ""},
        {"unregistered", [](Backend& b) { b.setStateAndUpdate(Backend::DISCOVERED); }, Backend::DISCOVERED, true, false,
         ""},
    };
    // Gives each row a backend of its own, host-0, host-1 and so on, so no state carries over from
    // one row to the next.
    int host = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto backend = discovered("host-" + std::to_string(host++));
        backend->addCallingBT(caller_);
        // Drops whatever attaching the caller may have counted. Assigning a new value keeps the
        // object's address, so the backend still holds a valid caller.
        caller_ = RecordingCaller();
        const metrics::BackendMetrics* const before = backend->metrics(Category::NONE);
        // The check on the destination message must see only what this row logs.
        log().clear();

        c.enter(*backend);
        EXPECT_EQ(c.state, backend->state());
        EXPECT_EQ(c.reset, backend->metrics(Category::NONE) != before);
        EXPECT_EQ(c.reset ? 1 : 0, caller_.resets);
        EXPECT_EQ(c.registers ? 1 : 0, caller_.registered);
        // Two conditions meet here: a row can tell its caller of a registration while the backend
        // has no id, and then no metric path may be pending.
        EXPECT_EQ(c.registers && backend->hasBackendId(), !uploads_.pendingPaths().empty())
            << "the own container registers once the backend has an id";
        // Each template has its %1% replaced by an id: 77 without a target gives
        // {[UNRESOLVED][77]}, application 12 gives App:12. A component id stands bare, and an
        // application id wins over it, as the row with both 5 and 12 shows.
        EXPECT_EQ(c.destination, backend->generateDestination("{[UNRESOLVED][%1%]}", "%1%", "App:%1%", "ExApp:%1%"));
        EXPECT_EQ(c.destination.empty(), log().contains("Invalid state - backend destination cannot be generated"));
        // Empties the pending uploads, or the next row would find this row's paths and take them
        // for its own.
        uploads_.acceptAll("");
        // The same caller serves every row, so it is detached here. Otherwise it would stay
        // attached to each earlier backend as well.
        backend->removeCallingBT(caller_);
    }
}

// Walks one backend through the states and checks the three yes-or-no queries that other code
// bases its metric decisions on.
TEST_F(BackendTest, QueriesFollowTheState) {
    const auto backend = discovered();
    struct Row {
        Backend::BackendState state;
        bool crossAppResolved;
        bool shouldRegister;
    };
    // The record has id 77 in each row, so only the state can make a query change.
    // RESOLVED_NOT_CALLED counts as cross-application resolved but doesn't register metrics, while
    // REGISTERED is the other way round.
    for (const Row& row : std::vector<Row>{{Backend::DISCOVERED, false, false},
                                           {Backend::RESOLVED, true, true},
                                           {Backend::REGISTERED, false, true},
                                           {Backend::FEDERATED_RESOLVED, false, true},
                                           {Backend::RESOLVED_NOT_CALLED, true, false},
                                           {Backend::RERESOLVED, false, true},
                                           {Backend::INVALID, false, false}}) {
        SCOPED_TRACE(row.state);
        backend->onStateUpdate(recordFor(*backend, 77), row.state);
        EXPECT_EQ(row.crossAppResolved, backend->isCrossAppResolved());
        EXPECT_EQ(row.shouldRegister, backend->shouldRegisterMetrics());
        EXPECT_EQ(row.state != Backend::INVALID, backend->reportMetrics());
    }
    // A record without a parent id replaces the one from the loop, so the id 77 is gone and a
    // state that would otherwise report no longer does.
    backend->onStateUpdate(recordFor(*backend, 0), Backend::REGISTERED);
    EXPECT_FALSE(backend->reportMetrics()) << "no id";
}

// Containers are replaced only when the record or the state differs, and a name sent by the
// controller never overrides the one the agent found. The two rules are separate: a new name
// replaces the containers and still leaves the display name alone.
TEST_F(BackendTest, ControllerRecordsKeepTheDisplayName) {
    const auto backend = discovered("db");
    backend->onStateUpdate(recordFor(*backend, 77), Backend::REGISTERED);
    const metrics::BackendMetrics* const registered = backend->metrics(Category::NONE);

    backend->onStateUpdate(recordFor(*backend, 77), Backend::REGISTERED);
    EXPECT_EQ(registered, backend->metrics(Category::NONE)) << "an equal record without a name changes nothing";
    EXPECT_EQ("db", backend->displayName());

    backend->onStateUpdate(recordFor(*backend, 77, 5), Backend::RESOLVED);
    auto renamed = recordFor(*backend, 77, 5);
    renamed->set_displayname("other");
    // Taken after the move to RESOLVED, which replaces the containers itself. The next comparison
    // then shows the effect of the name alone.
    const metrics::BackendMetrics* const resolved = backend->metrics(Category::NONE);
    backend->onStateUpdate(std::move(renamed), Backend::RESOLVED);
    EXPECT_NE(resolved, backend->metrics(Category::NONE)) << "another name is another record";
    EXPECT_EQ("db", backend->displayName());
    EXPECT_EQ(5, backend->applicationComponentId());
}

// Follows single reports into three kinds of containers. The own one counts each call, a
// category's one is created by its first report, and the cross-application one counts only while
// the backend is RESOLVED.
TEST_F(BackendTest, ReportsReachTheOwnTheCategoryAndTheCrossApplicationContainers) {
    const auto backend = discovered();
    backend->onStateUpdate(recordFor(*backend, 77, 0, 12), Backend::RESOLVED_NOT_CALLED);
    registry_.addCrossAppMetricsForOutboundCalls(*backend);

    backend->reportExitCall(Category::NONE, 10, false, -1);
    EXPECT_FALSE(backend->hasCategoryMetric(Category::READ));
    backend->reportExitCall(Category::READ, 20, true, -1);
    ASSERT_TRUE(backend->hasCategoryMetric(Category::READ));
    EXPECT_FALSE(backend->hasCategoryMetric(Category::WRITE));
    // The READ call counts in the own container too, so that holds 2 calls and 1 error while READ
    // holds 1 call.
    EXPECT_EQ(2, backend->metrics(Category::NONE)->callsPerMin());
    EXPECT_EQ(1, backend->metrics(Category::NONE)->errorsPerMin());
    EXPECT_EQ(1, backend->metrics(Category::READ)->callsPerMin());

    std::list<metrics::MetricContainer*> containers;
    registry_.collectMetricContainers(containers);
    // Cross-application containers come after the others in the list, so the last one is the entry
    // added above. The cast and the check guard against picking up another kind.
    auto* crossApp = dynamic_cast<metrics::AppAgentMetrics*>(containers.back());
    ASSERT_NE(nullptr, crossApp);
    EXPECT_EQ(0, crossApp->callsPerMin()) << "resolved before any call: no cross-application report";

    // Changes the state without a new record, so application 12 stays the target. The container
    // fetched above is still the one in use.
    backend->setStateAndUpdate(Backend::RESOLVED);
    backend->reportExitCall(Category::NONE, 10, true, -1);
    // Only the call made after the change to RESOLVED is counted. The two earlier ones are not
    // added afterwards.
    EXPECT_EQ(1, crossApp->callsPerMin());
    EXPECT_EQ(1, crossApp->errorsPerMin());
}

// A batch lands where its calls one by one would: the own, the category's and, for a destination
// application the backend was resolved to by a call, the cross-application container; every call
// and every error, the response time over every call.
TEST_F(BackendTest, ABatchOfCallsCountsWhereItsCallsOneByOneWould) {
    const auto backend = discovered();
    backend->onStateUpdate(recordFor(*backend, 77, 0, 12), Backend::RESOLVED);
    registry_.addCrossAppMetricsForOutboundCalls(*backend);
    // A single failed call of 10 ms comes first, so the batch has to merge with existing values
    // instead of filling an empty container.
    backend->reportExitCall(Category::READ, 10, true, -1);
    // The batch is 3 calls of 20 ms each, 2 of them failed. Together with the single call that
    // makes 4 calls, 3 errors and 10 + 3 * 20 = 70 ms.
    backend->reportAggregatedExitCalls(Category::READ, 20, 3, 2);

    std::list<metrics::MetricContainer*> containers;
    registry_.collectMetricContainers(containers);
    auto* crossApp = dynamic_cast<metrics::CrossAppMetrics*>(containers.back());
    ASSERT_NE(nullptr, crossApp);
    struct Row {
        const char* name;
        metrics::MetricContainer* container;
        // The category's word opens the leaf of its metrics.
        std::string leafPrefix;
    };
    const std::vector<Row> rows = {
        {"own", backend->metrics(Category::NONE), ""},
        {"category", backend->metrics(Category::READ), "READ "},
        {"cross-application", crossApp, ""},
    };
    uploads_.acceptAll("");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(nullptr, row.container);
        // Keyed by the text after the last bar, because the three containers have different paths
        // above the same leaves. A leaf that was not uploaded reads as an empty metric and fails
        // the comparison.
        std::map<std::string, test::UploadedMetric> byLeaf;
        for (const auto& [path, value] : uploads_.rollup(*row.container)) {
            byLeaf[path.substr(path.rfind('|') + 1)] = value;
        }
        EXPECT_EQ(test::uploadedTotal(4), byLeaf[row.leafPrefix + "Calls per Minute"]);
        EXPECT_EQ(test::uploadedTotal(3), byLeaf[row.leafPrefix + "Errors per Minute"]);
        // The sum is 70 over 4 calls, with 10 as the lowest and 20 as the highest time. The 20 is
        // thus the time of each call in the batch and not its total.
        EXPECT_EQ((test::UploadedMetric{70, 4, 10, 20, 20}), byLeaf[row.leafPrefix + "Average Response Time (ms)"]);
    }
    EXPECT_FALSE(backend->hasCategoryMetric(Category::WRITE));

    // Resolved to application 13 but never added to the cross-application metrics. The batch logs
    // one message rather than one per call, and the own container still gets its 3 calls.
    const auto unlisted = discovered("u");
    unlisted->onStateUpdate(recordFor(*unlisted, 78, 0, 13), Backend::RESOLVED);
    unlisted->reportAggregatedExitCalls(Category::NONE, 20, 3, 0);
    EXPECT_EQ(1u, log().count("aggregated cross app metrics with crossVlnId: 13 and exitPoint: HTTP does not exist. "
                              "Not reporting metrics for it."));
    EXPECT_EQ(3, unlisted->metrics(Category::NONE)->callsPerMin()) << "the own container still counts the batch";
}

// A backend tells its remaining callers when it is destroyed, once each, no matter how often they
// were attached and detached before.
TEST_F(BackendTest, CallingTransactionsAreToldWhenTheBackendGoes) {
    // A state of its own, because the test has to destroy it midway while the callers live on.
    auto state = std::make_unique<test::TestAppAgentState>();
    auto backend = state->backendRegistry->getOrCreateBackend(exitCall("HTTP", {{"HOST", "svc"}}, "svc", false));
    backend->addCallingBT(caller_);
    backend->addCallingBT(otherCaller_);
    EXPECT_TRUE(backend->hasAssociatedBusinessTransactions());
    backend->removeCallingBT(otherCaller_);
    // Detaching a caller that is no longer attached does nothing. Attaching it again makes it
    // count as a caller once more.
    backend->removeCallingBT(otherCaller_);
    backend->addCallingBT(otherCaller_);

    // The registry's table holds the backend after the last exit call let it go.
    const std::weak_ptr<Backend> watched = backend;
    // Gives up the test's own reference. The zero count below shows that the backend is still
    // alive in the registry.
    backend.reset();
    EXPECT_EQ(0, caller_.removed);
    state.reset();
    // An expired pointer proves that the registry was the last owner and nothing else kept the
    // backend alive.
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(1, caller_.removed);
    EXPECT_EQ(1, otherCaller_.removed);
}

// ---- The registry ----

TEST_F(BackendTest, ExitCallsOfOneIdentityShareOneBackend) {
    const auto first = registry_.getOrCreateBackend(exitCall("DB", {{"host", "db"}, {"PORT", "5432"}}));
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("db:5432", first->displayName());
    EXPECT_EQ(first, registry_.getOrCreateBackend(exitCall("DB", {{"PORT", "5432"}, {"Host", "db"}})))
        << "order and letter case of the names do not matter";
    EXPECT_EQ(first, registry_.getOrCreateBackend(exitCall("DB", {{"HOST", "db"}, {"PORT", "5432"}, {"USER", "u"}})))
        << "the rules identify DB backends by host, port, database and vendor only";
    EXPECT_NE(first,
              registry_.getOrCreateBackend(exitCall("DB", {{"HOST", "db"}, {"PORT", "5432"}}, "", true, "ORACLE")))
        << "another subtype is another backend";
    EXPECT_EQ(2u, registry_.numDiscoveredBackends());
    EXPECT_TRUE(log().contains("Created backend db:5432 of type DB/DB with properties {HOST=db PORT=5432}"));

    // With the naming rules switched off the call's own properties identify the backend. It is
    // created even though no rule fits and no name was given.
    const auto unnamed = registry_.getOrCreateBackend(exitCall("WEB_SERVICE", {{"HOST", "ws"}}, "", false));
    EXPECT_EQ("", unnamed->displayName()) << "no rule names web services";
    registry_.getOrCreateBackend(exitCall("WEB_SERVICE", {{"HOST", "ws"}}, "orders", false));
    EXPECT_EQ("orders", unnamed->displayName()) << "a later call names a backend created without a name";
    registry_.getOrCreateBackend(exitCall("WEB_SERVICE", {{"HOST", "ws"}}, "again", false));
    // Only an empty name is filled in, so the first name that arrives stays.
    EXPECT_EQ("orders", unnamed->displayName());

    EXPECT_EQ(nullptr, registry_.getBackend(httpCall("new-host")));
    // The three are the two DB backends, which differ in subtype, and the web service.
    EXPECT_EQ(3u, registry_.numDiscoveredBackends()) << "a look-up creates nothing";
}

TEST_F(BackendTest, EveryTypeAndSubtypeIsABackendOfItsOwnWhateverTheirLength) {
    // Lengths around the hash's reads: a few bytes, half words, whole words, two overlapping
    // words and beyond; texts that differ in one byte only, and a type and subtype swapped.
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"A", "A"},
        {"B", "A"},
        {"AB", "AB"},
        {"BA", "AB"},
        {"ABC", "ABC"},
        {"AXC", "ABC"},
        {"HTTP", "HTTP"},
        {"HTTQ", "HTTP"},
        {"HTTP", "HTTPS"},
        {"HTTP", "HTTQS"},
        {"DB", "HTTP"},
        {"HTTP", "DB"},
        {"ABCDEFGH", "ABCDEFGH"},
        {"ABCDEFGI", "ABCDEFGH"},
        {"ABCDEFGHIJKL", "X"},
        {"ABCDEFXHIJKL", "X"},
        {"ABCDEFGHIJKLMNOP", "X"},
        {"ABCDEFGHIJKLMNOQ", "X"},
        {"ABCDEFGHIJKLMNOPQ", "X"},
        {"ABCDEFGHIJKLMNOPR", "X"},
    };
    // Holds the backends themselves and not bare addresses, so no address can be reused while the
    // set is compared.
    std::set<std::shared_ptr<Backend>> backends;
    for (const auto& kind : kinds) {
        // Properties and name are the same for each pair, which leaves type and subtype as the
        // only difference. A hash or comparison that ignored a byte would return an earlier
        // backend, and the insert would fail.
        const auto backend =
            registry_.getOrCreateBackend(exitCall(kind.first, {{"HOST", "h"}}, "named", false, kind.second));
        ASSERT_NE(nullptr, backend);
        EXPECT_TRUE(backends.insert(backend).second) << kind.first << "/" << kind.second;
    }
    for (const auto& kind : kinds) {
        // The strings are built anew, so the lookup has to match by content and not by where the
        // text is stored.
        const auto found = registry_.getBackend(
            exitCall(std::string(kind.first), {{"HOST", "h"}}, "named", false, std::string(kind.second)));
        ASSERT_NE(nullptr, found) << kind.first << "/" << kind.second;
        EXPECT_EQ(kind.first, found->exitPointType());
        EXPECT_EQ(kind.second, found->exitPointSubType());
    }
    EXPECT_EQ(kinds.size(), registry_.numDiscoveredBackends());
}

TEST_F(BackendTest, AssociationDecidesWhetherTheCalledTierDetectsTheTransaction) {
    // An HTTP rule that identifies by host and port like the default one but turns correlation
    // off. That keeps the backend the same and changes only the flag.
    velanor::pb::Config::BackendConfig silent;
    silent.set_backendtype("HTTP");
    silent.set_priority(9);
    silent.set_isenabled(true);
    silent.set_iscorrelationenabled(false);
    // The condition is the constant 1, so the rule applies to any HTTP call whatever its
    // properties.
    auto* always = silent.add_matchconditions();
    always->set_type(velanor::pb::Instrumentation::ExpressionNode::INTEGER);
    always->set_integervalue(1);
    *silent.add_namingconfigs() = identifyingPropertyNode("HOST");
    *silent.add_namingconfigs() = identifyingPropertyNode("PORT");

    const BackendAssociation open = registry_.associateExitCallWithBackend(httpCall("svc"), nullptr);
    ASSERT_NE(nullptr, open.backend);
    EXPECT_FALSE(open.disableTxnDetection);
    EXPECT_TRUE(open.backend->correlationEnabled());

    BackendConfigs rules;
    // The defaults are built again and the new rule is added to them, so the registry gets the
    // complete set. The outcome below shows that the added rule wins for HTTP.
    createDefaultBackendConfig(rules);
    rules.push_back(silent);
    registry_.updateBackendConfig(rules);
    // The backend already exists, so this is a plain lookup. It still takes the correlation flag
    // from the rules now in force.
    const BackendAssociation closed = registry_.associateExitCallWithBackend(httpCall("svc"), nullptr);
    EXPECT_EQ(open.backend, closed.backend);
    EXPECT_TRUE(closed.disableTxnDetection) << "the correlation flag is refreshed on every look-up";
    EXPECT_FALSE(closed.backend->correlationEnabled());

    log().clear();
    const BackendAssociation none =
        registry_.associateExitCallWithBackend(exitCall("WEB_SERVICE", {{"HOST", "h"}}), &silent);
    EXPECT_EQ(nullptr, none.backend);
    EXPECT_TRUE(none.disableTxnDetection);
    EXPECT_TRUE(log().contains("Could not identify backend of type WEB_SERVICE/WEB_SERVICE with properties {HOST=h}"));
    std::ostringstream address;
    // Prints the address through a stream, because the text form of a pointer depends on the
    // platform.
    address << static_cast<const void*>(&silent);
    EXPECT_TRUE(log().contains("Could not associate exitcall " + address.str() + " with backend, exit call disabled"));
}

// A backend resolved before it was called stays unregistered until an exit call is attached to it.
// Finding it is not enough: getOrCreateBackend leaves the state alone, and
// associateExitCallWithBackend moves it to RESOLVED.
TEST_F(BackendTest, TheFirstCallOfABackendResolvedBeforeAnyCallResolvesIt) {
    const auto backend = registry_.getOrCreateBackend(httpCall("svc"));
    backend->onStateUpdate(recordFor(*backend, 77, 5), Backend::RESOLVED_NOT_CALLED);
    const metrics::BackendMetrics* const before = backend->metrics(Category::NONE);
    EXPECT_TRUE(uploads_.pendingPaths().empty());

    registry_.getOrCreateBackend(httpCall("svc"));
    EXPECT_EQ(Backend::RESOLVED_NOT_CALLED, backend->state()) << "only attaching an exit call resolves it";

    registry_.associateExitCallWithBackend(httpCall("svc"), nullptr);
    EXPECT_EQ(Backend::RESOLVED, backend->state());
    // The change to RESOLVED replaces the containers, so pointers taken before the first attached
    // call no longer name the current ones.
    EXPECT_NE(before, backend->metrics(Category::NONE));
    EXPECT_FALSE(uploads_.pendingPaths().empty()) << "fresh containers registered";
}

TEST_F(BackendTest, TheThreeHundredAndFirstBackendGoesToTheOverflowBackendOfItsType) {
    for (int i = 0; i < 299; ++i) {
        registry_.getOrCreateBackend(httpCall("host-" + std::to_string(i)));
    }
    // Together with the 299 above this makes 300, the default limit, so the check has to let the
    // last one through.
    const BackendAssociation last = registry_.associateExitCallWithBackend(httpCall("host-299"), nullptr);
    EXPECT_FALSE(last.backend->isOverflow()) << "the 300th is still created";
    EXPECT_EQ(300u, registry_.numDiscoveredBackends());

    // Refused calls still get a backend, so callers need no special case for the limit.
    // Transaction detection is off for it.
    const BackendAssociation refused = registry_.associateExitCallWithBackend(httpCall("host-300"), nullptr);
    ASSERT_NE(nullptr, refused.backend);
    EXPECT_TRUE(refused.backend->isOverflow());
    EXPECT_TRUE(refused.disableTxnDetection);
    EXPECT_EQ("All other traffic for HTTP", refused.backend->displayName());
    EXPECT_EQ(propertiesOf({{"ALL OTHER TRAFFIC FOR HTTP", "Reason: Backend limit reached"}}),
              refused.backend->properties());
    EXPECT_EQ(301u, registry_.numDiscoveredBackends()) << "the overflow backend counts too";
    EXPECT_TRUE(log().contains("Overflow unmonitored backend [http://host-300:80], count [1]"));

    EXPECT_EQ(refused.backend, registry_.getOrCreateBackend(httpCall("host-301")));
    // Each refused name has a count of its own: host-300 reaches 2 here, although host-301 was
    // refused in between.
    EXPECT_EQ(refused.backend, registry_.getOrCreateBackend(httpCall("host-300")));
    EXPECT_TRUE(log().contains("Overflow unmonitored backend [http://host-300:80], count [2]"));
    EXPECT_EQ(last.backend, registry_.getOrCreateBackend(httpCall("host-299"))) << "known backends are still found";

    // The overflow backend of a CUSTOM call is named after its subtype, so Redis gets one apart
    // from plain CUSTOM. Both are created although the limit is already reached.
    const auto redis = registry_.getOrCreateBackend(exitCall("CUSTOM", {{"NAME", "r"}}, "", true, "Redis"));
    EXPECT_EQ("All other traffic for Redis", redis->displayName());
    const auto custom = registry_.getOrCreateBackend(exitCall("CUSTOM", {{"NAME", "c"}}));
    EXPECT_EQ("All other traffic for CUSTOM", custom->displayName());

    // The five are host-300 twice, host-301, Redis and CUSTOM. The call to host-299 found its own
    // backend and doesn't count.
    EXPECT_EQ(5, unmonitoredCalls());

    // By now 300 backends and 3 overflow backends exist, which is below 400, so discovery goes on.
    setLimit(400);
    EXPECT_FALSE(registry_.getOrCreateBackend(httpCall("host-302"))->isOverflow()) << "the limit is read at each check";
}

TEST_F(BackendTest, FiftyDroppedNamesAreTrackedOneByOneAndTheRestTogether) {
    // With a limit of 0 every new name is refused from the first call on, so no real backends are
    // needed.
    setLimit(0);
    for (int i = 0; i < 50; ++i) {
        registry_.getOrCreateBackend(httpCall("host-" + std::to_string(i)));
    }
    // After 50 names the table is full, and even a repeat of a tracked name goes to the generic
    // bucket. This call makes the bucket's count 1 and the call to host-50 makes it 2, while the
    // entry of host-0 itself stays at 1.
    registry_.getOrCreateBackend(httpCall("host-0"));
    registry_.getOrCreateBackend(httpCall("host-50"));
    EXPECT_TRUE(log().contains("Overflow unmonitored backend [http://host-0:80], count [1]"));
    EXPECT_TRUE(log().contains("Overflow unmonitored backend [http://host-50:80], count [2]"))
        << "counted under the generic bucket, with the tracked name's repeat";

    log().clear();
    state_.overflowReporter->reportOverflows();
    const std::vector<std::string> lines = log().messages();
    // One heading, 50 tracked names and the generic bucket make 52 lines.
    ASSERT_EQ(52u, lines.size());
    EXPECT_EQ("Dropped Backends:", lines[0]);
    // The bucket shows the properties of the first call that fell into it, here the repeat of
    // host-0. They don't describe the later ones.
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                            "DroppedBackend{Display Name= ExitOverflow-Generic Bucket, count=2, "
                            "identifyingProperties={HOST=host-0 PORT=80}, exitType=HTTP, exitSubType=HTTP}"));
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                            "DroppedBackend{Display Name= http://host-7:80, count=1, "
                            "identifyingProperties={HOST=host-7 PORT=80}, exitType=HTTP, exitSubType=HTTP}"));

    log().clear();
    state_.overflowReporter->reportOverflows();
    EXPECT_EQ(52u, log().messages().size()) << "the counts are never reset";
}

// The subtype is used only when the type is exactly CUSTOM, in capitals, and the subtype is not
// empty. In all other cases the type is the name.
TEST_F(BackendTest, ExitTypeNames) {
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
        {{"CUSTOM", "SQS"}, "SQS"}, {{"CUSTOM", ""}, "CUSTOM"},    {{"CUSTOM", "CUSTOM"}, "CUSTOM"},
        {{"HTTP", "SQS"}, "HTTP"},  {{"custom", "SQS"}, "custom"}, {{"DB", ""}, "DB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, BackendRegistry::getExitTypeName(c.first.first, c.first.second))
            << c.first.first << "/" << c.first.second;
    }
}

TEST_F(BackendTest, CollectedContainersAreTheOverflowTheBusyBackendsAndTheCrossApplicationOnes) {
    std::list<metrics::MetricContainer*> containers;
    registry_.collectMetricContainers(containers);
    EXPECT_EQ(1u, containers.size()) << "the unmonitored calls, always";

    // Discovered but never called, so it must not appear among the collected containers.
    const auto quiet = registry_.getOrCreateBackend(httpCall("quiet"));
    const auto busy = registry_.getOrCreateBackend(httpCall("busy"));
    busy->reportExitCall(Category::WRITE, 5, false, -1);
    busy->onStateUpdate(recordFor(*busy, 77, 0, 12), Backend::RESOLVED);
    // Reported again because the move to RESOLVED replaced the containers. The WRITE container of
    // the first report went with them and has to be created anew.
    busy->reportExitCall(Category::WRITE, 5, false, -1);
    registry_.addCrossAppMetricsForOutboundCalls(*busy);
    containers.clear();
    registry_.collectMetricContainers(containers);
    const std::set<metrics::MetricContainer*> expected = {containers.front(), busy->metrics(Category::NONE),
                                                          busy->metrics(Category::WRITE), containers.back()};
    // The list has 4 entries, and the set comparison would fail if two were the same, so each
    // container is collected exactly once.
    EXPECT_EQ(4u, containers.size());
    EXPECT_EQ(expected, std::set<metrics::MetricContainer*>(containers.begin(), containers.end()));
    EXPECT_NE(nullptr, dynamic_cast<metrics::CrossAppMetrics*>(containers.back()));
}

// Backends resolved to the same application by the same exit type share one cross-application
// entry. It has to outlive the first removal and go with the last.
TEST_F(BackendTest, OutboundCrossApplicationMetricsGoWithTheLastResolutionToTheirApplication) {
    const auto first = registry_.getOrCreateBackend(httpCall("a"));
    const auto second = registry_.getOrCreateBackend(httpCall("b"));
    const auto component = registry_.getOrCreateBackend(httpCall("c"));
    first->onStateUpdate(recordFor(*first, 1, 0, 12), Backend::RESOLVED);
    second->onStateUpdate(recordFor(*second, 2, 0, 12), Backend::RESOLVED_NOT_CALLED);
    // Resolved to a component without an application, so adding it below creates no
    // cross-application entry.
    component->onStateUpdate(recordFor(*component, 3, 4), Backend::RESOLVED);
    for (const auto& backend : {first, second, component}) {
        registry_.addCrossAppMetricsForOutboundCalls(*backend);
    }
    // Collects afresh on each use, because the entry comes and goes between the checks.
    const auto crossApp = [&] {
        std::list<metrics::MetricContainer*> containers;
        registry_.collectMetricContainers(containers);
        return std::count_if(containers.begin(), containers.end(), [](metrics::MetricContainer* container) {
            return dynamic_cast<metrics::CrossAppMetrics*>(container) != nullptr;
        });
    };
    EXPECT_EQ(1, crossApp()) << "one entry for application 12 and HTTP";
    EXPECT_EQ(std::vector<std::string>({"BTM|Application Summary|Cross App|Exit Call:HTTP|To:App:12|Average Response "
                                        "Time (ms)",
                                        "BTM|Application Summary|Cross App|Exit Call:HTTP|To:App:12|Calls per Minute",
                                        "BTM|Application Summary|Cross App|Exit Call:HTTP|To:App:12|Errors per "
                                        "Minute"}),
              [&] {
                  std::vector<std::string> paths;
                  for (const std::string& path : uploads_.pendingPaths()) {
                      // Resolving the first backend leaves paths of its own pending too, so only
                      // the cross-application ones are kept for the comparison.
                      if (path.find("Cross App") != std::string::npos) {
                          paths.push_back(path);
                      }
                  }
                  return paths;
              }());

    // The second backend still refers to application 12, so the entry stays until it is removed as
    // well.
    registry_.removeCrossAppMetricsForOutboundCalls(*first);
    EXPECT_EQ(1, crossApp());
    registry_.removeCrossAppMetricsForOutboundCalls(*second);
    EXPECT_EQ(0, crossApp());
    // Removing an entry that is already gone only writes a log message.
    registry_.removeCrossAppMetricsForOutboundCalls(*second);
    EXPECT_TRUE(
        log().contains("cross app metrics with crossVlnId: 12 and exitPoint: HTTP does not exist. Not "
                       "sending unregister request for it."));
}

TEST_F(BackendTest, StateHandsTheRegistryItsLimitAndItsOverflowHandler) {
    // The property is registered while the state is set up, so its message is in the log before
    // the test body starts.
    EXPECT_TRUE(log().contains("Register node property max-discovered-backends: 300"));
    EXPECT_FALSE(registry_.hasUnRegisteredBackends());
    registry_.getOrCreateBackend(httpCall("svc"));
    EXPECT_TRUE(registry_.hasUnRegisteredBackends());
    // The backend is still unregistered, but the answer also depends on the agent being enabled.
    state_.enabled = false;
    EXPECT_FALSE(registry_.hasUnRegisteredBackends()) << "nothing is registered while the agent is disabled";

    std::list<metrics::MetricContainer*> containers;
    state_.collectMetricContainers(containers);
    EXPECT_EQ(1u, containers.size()) << "the registry's containers are the state's";
}

// Exit calls start on several application threads under the shared agent lock: each identity
// gets one backend, the limit holds, and every report counts.
TEST_F(BackendTest, ConcurrentExitCallsDiscoverEachBackendOnceWithinTheLimit) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    constexpr int kHosts = 24;
    constexpr std::uint64_t kLimit = 12;
    setLimit(kLimit);

    // Sized before the threads start, and each thread touches only its own element, so the
    // recording needs no lock. The results are merged after the threads have joined.
    std::vector<std::map<int, std::set<Backend*>>> seen(kThreads);
    std::vector<int> overflowed(kThreads, 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds the threads until all are created, so they compete for the first discoveries
            // instead of running one after another.
            while (!go.load()) {
            }
            for (int i = 0; i < kRounds; ++i) {
                // 7 and 24 have no common factor, so any 24 rounds in a row visit each host once.
                // Thread 0 goes 0, 7, 14, 21, 4 and thread 1 goes 1, 8, 15, 22, 5, so threads ask
                // for different hosts in the same round.
                const int host = (i * 7 + t) % kHosts;
                const BackendAssociation association =
                    registry_.associateExitCallWithBackend(httpCall("host-" + std::to_string(host)), nullptr);
                // A bare pointer is enough, because the registry keeps the backend after the
                // association is gone.
                seen[t][host].insert(association.backend.get());
                overflowed[t] += association.backend->isOverflow() ? 1 : 0;
                // Even rounds report without a category and odd ones as READ, which gives 150 of
                // each per thread.
                association.backend->reportExitCall(i % 2 == 0 ? Category::NONE : Category::READ, 1, false, -1);
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::map<int, std::set<Backend*>> byHost;
    for (const auto& perThread : seen) {
        for (const auto& entry : perThread) {
            byHost[entry.first].insert(entry.second.begin(), entry.second.end());
        }
    }
    std::set<Backend*> backends;
    for (const auto& entry : byHost) {
        // A host that got a backend keeps it, and one that was refused stays with the overflow
        // backend, since the count never falls below the limit again. A second pointer would mean
        // two threads each created a backend.
        EXPECT_EQ(1u, entry.second.size()) << "host-" << entry.first << " always found the same backend";
        backends.insert(entry.second.begin(), entry.second.end());
    }
    // 12 of the 24 hosts get a backend and the other 12 share the overflow backend, which makes
    // 13. Which hosts win depends on timing.
    EXPECT_EQ(kLimit + 1, backends.size()) << "the limit's backends and the overflow backend";
    EXPECT_EQ(kLimit + 1, registry_.numDiscoveredBackends());

    std::int64_t calls = 0;
    std::int64_t readCalls = 0;
    for (Backend* backend : backends) {
        calls += backend->metrics(Category::NONE)->callsPerMin();
        // Asks first whether the category container exists, since it is only there after a READ
        // call.
        readCalls += backend->hasCategoryMetric(Category::READ) ? backend->metrics(Category::READ)->callsPerMin() : 0;
    }
    // The own containers count READ calls as well, so they add up to 8 * 300 = 2400, and the READ
    // containers to 1200.
    EXPECT_EQ(kThreads * kRounds, calls);
    EXPECT_EQ(kThreads * kRounds / 2, readCalls);

    int refused = 0;
    for (const int count : overflowed) {
        refused += count;
    }
    // What the threads saw as overflow must match the uploaded metric, so no refused call is lost
    // or counted twice.
    EXPECT_EQ(refused, unmonitoredCalls());
}

}  // namespace
}  // namespace agent
}  // namespace vln
