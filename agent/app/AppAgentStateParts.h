#pragma once

#include "agent/core/AppAgentState.h"

namespace vln {
namespace agent {

// The application agent state's members of the floors above the core, built here, where every
// floor is seen, each with its deleter.
class AppAgentStateParts final : public AppAgentState::Parts {
public:
    Owned<http::AgentControllerSession> session(Logger& logger, const Clock& clock) const override;
    const ControllerClock& controllerClock(const http::AgentControllerSession& session) const override;
    Owned<metrics::MetricRegistry> metricRegistry(const AgentState& state) const override;
    Owned<http::ConnectionBackoffHelper> connectionBackoffHelper() const override;

    http::AppAgentControllerSession& appAgentSession(http::AgentControllerSession& session) const override;
    Owned<ErrorRegistry> errorRegistry(const Logger& logger) const override;
    Owned<SensitiveDataFilterManager> sensitiveDataFilterManager(const Logger& logger) const override;
    std::unique_ptr<platform::OSInfo> osInfo(Logger& logger, const AppAgentConfig& config) const override;
    Owned<SnapshotManager> snapshotManager(const AppAgentState& state) const override;
    Owned<DiagnosticRegistry> diagnosticRegistry(const AppAgentState& state) const override;
    Owned<TopSummaryStatsCollector> topSummaryStatsCollector(const AppAgentState& state) const override;
    Owned<SelfResolutionManager> selfResolutionManager(Logger& logger) const override;
    Owned<BusinessTransactionRegistry> businessTransactionRegistry(const AppAgentState& state,
                                                                   const AppAgentDelegate& delegate) const override;
    Owned<BackendRegistry> backendRegistry(const AppAgentState& state) const override;
    Owned<BusinessTransactionFactory> businessTransactionFactory() const override;
    Owned<ExitCallFactory> exitCallFactory(Logger& logger) const override;
    Owned<FederationManager> federationManager(const AppAgentState& state) const override;
    Owned<OitRegistry> oitRegistry(const AppAgentState& state) const override;
    Owned<InfoPointRegistry> infoPointRegistry(const AppAgentState& state) const override;
    Owned<EumManager> eumManager(const AppAgentState& state) const override;
    Owned<AnalyticsCollector> analyticsCollector(const AppAgentState& state) const override;

    void collectMetricContainers(const AppAgentState& state,
                                 std::list<metrics::MetricContainer*>& containers) const override;
    bool holdsUnregisteredObjects(const AppAgentState& state) const override;
};

// The parts every application agent state is built with; they hold nothing and are never
// destroyed, so a state that outlives the agent still reaches them.
const AppAgentStateParts& appAgentStateParts();

}  // namespace agent
}  // namespace vln
