#pragma once

#include <memory>

#include "agent/core/Loggable.h"

namespace velanor {
namespace pb {
namespace Agent {
class AgentConfigResponse;
}  // namespace Agent
namespace Config {
class RuleArr;
}  // namespace Config
}  // namespace pb
}  // namespace velanor

namespace vln {
namespace agent {

class AppAgentDelegate;
class AppAgentState;

namespace http {

// Applies one accepted configuration response to the agent state that asked for it, in a
// fixed order: the session, the identity, node properties, HTTP data gatherers, error rules,
// naming rules, controller operations, and last the switch that turns the agent on or off. A
// first response without naming rules, while the agent asks for rule-based naming, is refused
// before the operations and the switch, so the agent stays off.
class AgentConfigUpdate : private Loggable {
public:
    AgentConfigUpdate(AppAgentState& state, AppAgentDelegate const& delegate);

    void apply(velanor::pb::Agent::AgentConfigResponse const& response);

private:
    using Response = velanor::pb::Agent::AgentConfigResponse;

    // Account key, instance id, controller version and the section time stamps.
    void updateSession(Response const& response);
    // The identity, the transactions the controller knows for this tier and the backend naming
    // rules: the controller's own where the agent takes them, the default ones whenever the
    // identity changed otherwise. True when the controller assigned new ids.
    bool updateBackend(Response const& response);
    void updateBackendRules(Response const& response, bool identityChanged);
    // The transaction registry's parts: development mode, the transactions the controller
    // knows for this tier, deletions, and the per-transaction configurations.
    void updateDevMode(Response const& response);
    void updateKnownTransactions(Response const& response);
    void deleteTransactions(Response const& response);
    void updateTransactionConfigurations(Response const& response);
    // The HTTP data gatherers, taken whenever their section carries its time stamp.
    void updateAnalytics(Response const& response);
    // Only for a response whose naming rules were accepted.
    void updateEum(Response const& response);
    // The controller's process snapshot requests and the quiet time after automatic diagnostic
    // sessions, taken by the snapshot manager.
    void updateSnapshotManager(Response const& response);
    // False when the response is refused for want of naming rules.
    bool updateConfigOnSuccess(Response const& response);
    bool setNamingRules(Response const& response);
    // The rules of the naming section, or of the undeclared field that older controllers use.
    std::unique_ptr<velanor::pb::Config::RuleArr> getNamingRules(Response const& response) const;
    // The diagnostics the controller excludes, whenever the response lists them.
    void updateDiagnostics(Response const& response);
    // The information points, whenever the response lists them.
    void updateInfoPoints(Response const& response);
    void handleEnableDisable(Response const& response, bool identityChanged);
    void switchAgent(bool enabled);

    AppAgentState& state_;
    AppAgentDelegate const& delegate_;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
