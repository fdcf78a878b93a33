// The diagnostics' registration with the controller and what the controller's configuration
// tells the diagnostic and information-point registries, sent through the real transport to the
// controller stand-in.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/app/AgentConfigRequest.h"
#include "agent/app/AppAgent.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/ControllerVersion.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/SlotSending.h"
#include "agent/metrics/InfoPointRegistry.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/snapshots/DiagnosticMetric.h"
#include "agent/snapshots/DiagnosticRegistry.h"
#include "tests/agent/http/AppAgentOverLoopback.h"

namespace vln {
namespace test {
namespace {

using agent::AppAgentState;
using velanor::pb::Agent::AgentConfigResponse;
using velanor::pb::Agent::Objects::ERROR;
using velanor::pb::Agent::Objects::RegistrationRequest;
using velanor::pb::Agent::Objects::RegistrationResponse;
using velanor::pb::Agent::Objects::STACK_TRACE;

using Body = velanor::pb::Agent::AgentConfigRequest;

// Runs configuration and registration exchanges between an application agent and the loopback
// controller, then looks at the registries to see what the answers changed. Configuration tests go
// through poll, which programs one answer and sends a request in the config slot. Registration
// tests go through registerObjects and often need two rounds, because a stack trace is sent once
// its error has an id. The registries are shared state: the tests take the agent lock to set up or
// inspect them and give it up before the next exchange.
AgentConfigResponse accepted() {
    AgentConfigResponse response;
    response.set_issuccess(true);
    response.set_machineid(77);
    response.set_componentnodeid(9);
    return response;
}

class DiagnosticConfiguration : public AppAgentOverLoopback {
protected:
    DiagnosticConfiguration() { startAgent(); }

    std::shared_ptr<AppAgentState> state() const { return agent->appAgentState(); }

    // The path is built from the session's instance id at the moment of the poll, so a later poll
    // follows the id should an answer have changed it.
    void poll(const AgentConfigResponse& response) {
        exchange<Body>([&] {
            std::shared_ptr<AppAgentState> current = state();
            // The answer has to be in place before the request is sent, and being a one-shot it
            // leaves nothing behind for the next poll.
            controller.respondOnce(
                "/controller/instance/" + current->session->instanceId + "/applicationConfiguration_PB_2",
                StandInResponse::protobuf(response));
            agent::http::sendInSlot(current->appAgentSession().configSlot,
                                    std::make_shared<agent::http::AgentConfigRequest>(*agent, current), client);
        });
    }
};

TEST_F(DiagnosticConfiguration, ExclusionsReachTheRegisteredDiagnostic) {
    {
        agent::ExclusiveAgentLock hold(delegate.lock);
        agent::DiagnosticRegistry& registry = *state()->diagnosticRegistry;
        // The diagnostic exists first without an id. The group built below acts as the
        // controller's registration answer and links the name "Timeout" to id 12, which the
        // exclusion refers to.
        registry.getOrCreateNonStackTraceErrorDiagnostic("Timeout", "t");
        agent::DiagnosticRegistry::RegisteredGroups groups;
        auto* group = groups.Add();
        group->set_type(ERROR);
        auto* record = group->add_applicationdiagnosticdatas();
        record->set_name("Timeout");
        record->set_id(12);
        registry.onDiagnosticsRegistered(groups);
    }
    AgentConfigResponse response = accepted();
    auto* entry = response.mutable_applicationdiagnosticdatainfo()->mutable_addtypevsexcludedids()->add_entry();
    // The exclusion names the type as text and carries the id as a string, so both have to be
    // matched to the enum value and the number registered above.
    entry->set_key("ERROR");
    entry->set_value("12");
    poll(response);

    agent::ExclusiveAgentLock hold(delegate.lock);
    EXPECT_TRUE(state()->diagnosticRegistry->getDiagnosticData("Timeout", ERROR)->excluded());
    EXPECT_TRUE(log->contains("Excluding ADD entry of type ERROR and id 12"));
}

TEST_F(DiagnosticConfiguration, InformationPointsFollowTheirSectionOnlyWhenItIsThere) {
    AgentConfigResponse response = accepted();
    auto* section = response.mutable_infopointgathererconfigurations();
    for (const std::int64_t id : {5, 7}) {
        // The id belongs to a base message three parents down, hence the chain of calls.
        section->add_infopointgathererconfigs()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
    }
    poll(response);
    EXPECT_TRUE(log->contains("Passing 2 info point gatherer configs to info point registry"));
    {
        agent::ExclusiveAgentLock hold(delegate.lock);
        EXPECT_EQ(2U, state()->infoPointRegistry->size());
    }

    // This answer succeeds but has no information-point section. A missing section means no
    // change, so the two entries stay, and the log count of one shows that nothing was passed on
    // the second time.
    poll(accepted());
    agent::ExclusiveAgentLock hold(delegate.lock);
    EXPECT_EQ(2U, state()->infoPointRegistry->size());
    EXPECT_EQ(1U, log->count("info point gatherer configs to info point registry"));
}

// An error with a trace, as a request's stop finds it, registered through the agent's own
// objects registrations.
class DiagnosticRegistration : public AppAgentOverLoopback {
protected:
    // The agent is started before the lock is taken, because the state read below comes from the
    // started agent. The error is created before the trace, which needs the error's key.
    DiagnosticRegistration() {
        startAgent();
        state = agent->appAgentState();
        agent::ExclusiveAgentLock hold(delegate.lock);
        state->enabled = true;
        state->agentIdentity->nodeId = 15;
        agent::DiagnosticRegistry& registry = *state->diagnosticRegistry;
        error = registry.getOrCreateStackTraceErrorDiagnostic("Timeout");
        std::unique_ptr<agent::StackTrace> trace =
            std::make_unique<agent::StackTrace>(std::vector<agent::StackTraceElement>{{"A", "b", "c", 1}});
        stackTrace = registry.getOrCreateStackTraceDiagnostic(error->key(), trace);
    }

    // Decides in which form traces are registered, so a test that depends on the form calls it
    // before its first registration.
    void controllerVersion(const std::string& version) {
        agent::ExclusiveAgentLock hold(delegate.lock);
        state->updateControllerCompatibleFeatures(agent::ControllerVersion(version, *log));
    }

    // One objects registration the agent sends, answered with these diagnostic records.
    RegistrationRequest registerObjects(agent::DiagnosticType type,
                                        const std::vector<std::pair<std::string, std::int64_t>>& records) {
        RegistrationResponse response;
        response.set_issuccess(true);
        auto* group = response.add_applicationdiagnosticdatagroups();
        group->set_type(type);
        for (const auto& record : records) {
            auto* registered = group->add_applicationdiagnosticdatas();
            registered->set_name(record.first);
            registered->set_id(record.second);
        }
        controller.respondOnce(kObjectsPath, StandInResponse::protobuf(response));
        // The number of requests so far is also the index of the next one: after one request, the
        // new one is found at position 1.
        const std::size_t sent = controller.requestCount();
        {
            // The scope gives the lock up before the waits below, so the answer is not awaited
            // with the lock held.
            agent::ExclusiveAgentLock hold(delegate.lock);
            agent->registerObjects(agent::AgentLockExclusive(hold));
        }
        EXPECT_TRUE(controller.waitForRequests(sent + 1));
        // A running total for the whole fixture, raised by one per exchange. A test that sends by
        // itself has to raise it too, or this wait would be satisfied by an earlier completion.
        EXPECT_TRUE(delegate.waitForCompletions(++completions));
        RegistrationRequest body;
        EXPECT_TRUE(controller.requests().at(sent).parseBody(body));
        return body;
    }

    std::shared_ptr<AppAgentState> state;
    // Plain pointers to entries obtained from the registry; the fixture does not free them.
    agent::DiagnosticData* error = nullptr;
    agent::DiagnosticData* stackTrace = nullptr;
};

TEST_F(DiagnosticRegistration, TraceWithItsFramesFollowsItsRegisteredErrorAndErrorsCountUnderTheId) {
    controllerVersion("21-5-0-100");
    const RegistrationRequest first = registerObjects(ERROR, {{"Timeout:", 321}});
    // Both diagnostics exist already, but the error goes out alone: the trace has to refer to an
    // id that the controller has not given yet.
    ASSERT_EQ(1, first.addstoregister_size());
    EXPECT_EQ("Timeout:", first.addstoregister(0).key());
    EXPECT_EQ("ERROR", first.addstoregister(0).diagnostictype());
    EXPECT_EQ(15, first.addstoregister(0).applicationcomponentnodeid());

    const RegistrationRequest second = registerObjects(STACK_TRACE, {{"Timeout:3370007629", 322}});
    ASSERT_EQ(1, second.addstoregister_size());
    const auto& add = second.addstoregister(0);
    EXPECT_EQ("Timeout:3370007629", add.key());
    EXPECT_EQ("STACK_TRACE", add.diagnostictype());
    ASSERT_EQ(1, add.configentities_size());
    // The id 321 comes from the first answer and ties the trace to its registered error.
    EXPECT_EQ(321, add.configentities(0).entityid());
    com::orrisant::ee::dto::pb::VLThrowableList throwables;
    // The frames travel as a serialized message inside the details field, so they have to be
    // parsed a second time.
    ASSERT_TRUE(throwables.ParseFromString(add.details()));
    ASSERT_EQ(1, throwables.vlthrowablelist_size());
    EXPECT_EQ("Timeout", throwables.vlthrowablelist(0).classname());
    EXPECT_EQ(1, throwables.vlthrowablelist(0).vlstacktraceelements_size());

    agent::ExclusiveAgentLock hold(delegate.lock);
    EXPECT_EQ(322, stackTrace->registeredId());
    // The error is reported after registration, so the metric name is built with the id:
    // "Error:321" and not the name "Timeout".
    error->metrics().reportErrors(1);
    velanor::pb::Agent::MetricRegistrationRequest metrics;
    state->metricRegistry->registerMetrics(metrics);
    ASSERT_EQ(1, metrics.metricstoregister_size());
    EXPECT_EQ("BTM|Application Diagnostic Data|Error:321|Errors per Minute", metrics.metricstoregister(0).name());
}

TEST_F(DiagnosticRegistration, OldControllerGetsTheTraceAsAnErrorWithItsText) {
    controllerVersion("4-4-0-0");
    registerObjects(ERROR, {{"Timeout:", 321}});
    // The answer has type ERROR although the key is the trace's, since an old controller was sent
    // the trace as an error. The id 322 must still end up at the trace, which is checked below.
    const RegistrationRequest second = registerObjects(ERROR, {{"Timeout:3370007629", 322}});
    ASSERT_EQ(1, second.addstoregister_size());
    EXPECT_EQ("ERROR", second.addstoregister(0).diagnostictype());
    // The single frame {"A", "b", "c", 1} as text, sent in the summary in place of the structured
    // details.
    EXPECT_EQ("    at A.b c:1\n", second.addstoregister(0).summary());
    EXPECT_FALSE(second.addstoregister(0).has_details());

    agent::ExclusiveAgentLock hold(delegate.lock);
    EXPECT_EQ(322, stackTrace->registeredId());
    EXPECT_TRUE(log->contains("Interpreting registered error ADD ID 322 to belong to stack trace ADD"));
}

TEST_F(DiagnosticRegistration, AFailedExchangeSendsTheDiagnosticsAgain) {
    controller.respondOnce(kObjectsPath, StandInResponse::withStatus(503));
    {
        agent::ExclusiveAgentLock hold(delegate.lock);
        agent->registerObjects(agent::AgentLockExclusive(hold));
    }
    ASSERT_TRUE(controller.waitForRequests(1));
    // A failed exchange completes as well, and it has to be counted here so that the later wait in
    // registerObjects expects the second completion.
    ASSERT_TRUE(delegate.waitForCompletions(++completions));
    {
        agent::ExclusiveAgentLock hold(delegate.lock);
        // The failure does not take back the mark that the error was sent, yet the next
        // registration includes it again.
        EXPECT_TRUE(error->sentToControllerForRegistration());
    }
    // The answer reports success but lists no diagnostic, so the error is sent without being
    // confirmed.
    const RegistrationRequest again = registerObjects(ERROR, {});
    ASSERT_EQ(1, again.addstoregister_size());
    agent::ExclusiveAgentLock hold(delegate.lock);
    // Sent and answered without its name coming back, the error counts as unacknowledged, unlike
    // after the 503, where no usable answer arrived.
    EXPECT_TRUE(error->unacknowledged());
}

}  // namespace
}  // namespace test
}  // namespace vln
