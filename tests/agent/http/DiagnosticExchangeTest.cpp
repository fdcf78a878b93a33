// What the controller's configuration tells the diagnostic and information-point registries,
// sent through the real transport to the controller stand-in.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "AppAgentConfigRequest.pb.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgent.h"
#include "agent/core/AppAgentState.h"
#include "agent/http/AgentConfigRequest.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/SlotSending.h"
#include "agent/metrics/InfoPointRegistry.h"
#include "agent/snapshots/DiagnosticRegistry.h"
#include "tests/agent/http/AppAgentOverLoopback.h"

namespace vln {
namespace test {
namespace {

using agent::AppAgentState;
using velanor::pb::Agent::AgentConfigResponse;
using velanor::pb::Agent::Objects::ERROR;
using Body = velanor::pb::Agent::AgentConfigRequest;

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

    void poll(AgentConfigResponse const& response) {
        exchange<Body>([&] {
            std::shared_ptr<AppAgentState> current = state();
            controller.respondOnce("/controller/instance/" + current->session->instanceId +
                                       "/applicationConfiguration_PB_2",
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
        section->add_infopointgathererconfigs()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
    }
    poll(response);
    EXPECT_TRUE(log->contains("Passing 2 info point gatherer configs to info point registry"));
    {
        agent::ExclusiveAgentLock hold(delegate.lock);
        EXPECT_EQ(2U, state()->infoPointRegistry->size());
    }

    poll(accepted());
    agent::ExclusiveAgentLock hold(delegate.lock);
    EXPECT_EQ(2U, state()->infoPointRegistry->size());
    EXPECT_EQ(1U, log->count("info point gatherer configs to info point registry"));
}

}  // namespace
}  // namespace test
}  // namespace vln
