#pragma once

#include <memory>

#include "agent/core/Loggable.h"
#include "agent/snapshots/ErrorRegistry.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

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

// What an accepted configuration response needs made before the agent lock, made on the thread
// that received it, and after the apply what the response replaced or removed, to go after the
// lock: the transactions of the response's list, and its error rules with their patterns
// compiled (after the apply, the rules they replaced).
struct PreparedConfigAnswer {
    BusinessTransactionRegistry::ListUpdate listUpdate;
    // Null when the response carries no error rules, or none were installed before it.
    std::shared_ptr<const ErrorRegistry::ErrorConfig> errorConfig;
};

// Applies one accepted configuration response to the agent state that asked for it, in a
// fixed order: the session, the identity, node properties, HTTP data gatherers, error rules,
// naming rules, controller operations, and last the switch that turns the agent on or off. A
// first response without naming rules, while the agent asks for rule-based naming, is refused
// before the operations and the switch, so the agent stays off.
class AgentConfigUpdate : private Loggable {
public:
    // Prepared holds what prepare made for the response, and takes what the response replaces
    // or removes; it goes after the agent lock.
    AgentConfigUpdate(AppAgentState& state, const AppAgentDelegate& delegate, PreparedConfigAnswer& prepared);

    // Without the agent lock, on any thread.
    static PreparedConfigAnswer prepare(const AppAgentState& state,
                                        const velanor::pb::Agent::AgentConfigResponse& response);

    void apply(const velanor::pb::Agent::AgentConfigResponse& response);

private:
    using Response = velanor::pb::Agent::AgentConfigResponse;

    // Account key, instance id, controller version and the section time stamps.
    void updateSession(const Response& response);
    // The identity, the transactions the controller knows for this tier and the backend naming
    // rules: the controller's own where the agent takes them, the default ones whenever the
    // identity changed otherwise. True when the controller assigned new ids.
    bool updateBackend(const Response& response);
    void updateBackendRules(const Response& response, bool identityChanged);
    // The transaction registry's parts: development mode, the transactions the controller
    // knows for this tier, deletions, and the per-transaction configurations.
    void updateDevMode(const Response& response);
    void updateKnownTransactions(const Response& response);
    void deleteTransactions(const Response& response);
    void updateTransactionConfigurations(const Response& response);
    // The HTTP data gatherers, taken whenever their section carries its time stamp.
    void updateAnalytics(const Response& response);
    // Only for a response whose naming rules were accepted.
    void updateEum(const Response& response);
    // The controller's process snapshot requests and the quiet time after automatic diagnostic
    // sessions, taken by the snapshot manager.
    void updateSnapshotManager(const Response& response);
    // False when the response is refused for want of naming rules.
    bool updateConfigOnSuccess(const Response& response);
    void updateErrorRules(const Response& response);
    bool setNamingRules(const Response& response);
    // The rules of the naming section, or of the undeclared field that older controllers use.
    std::unique_ptr<velanor::pb::Config::RuleArr> getNamingRules(const Response& response) const;
    // The diagnostics the controller excludes, whenever the response lists them.
    void updateDiagnostics(const Response& response);
    // The information points, whenever the response lists them.
    void updateInfoPoints(const Response& response);
    void handleEnableDisable(const Response& response, bool identityChanged);
    void switchAgent(bool enabled);

    AppAgentState& state_;
    const AppAgentDelegate& delegate_;
    PreparedConfigAnswer& prepared_;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
