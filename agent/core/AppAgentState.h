#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "agent/core/AgentState.h"
#include "agent/core/ControllerVersion.h"
#include "agent/core/NamingRules.h"
#include "agent/core/TimeSource.h"

namespace velanor {
namespace pb {
namespace Config {
class RuleArr;
}  // namespace Config
}  // namespace pb
}  // namespace velanor

namespace vln {
namespace agent {

class AnalyticsCollector;
class AppAgentDelegate;
class BackendRegistry;
class BusinessTransactionFactory;
class BusinessTransactionRegistry;
class DiagnosticRegistry;
class ErrorRegistry;
class EumManager;
class ExitCallFactory;
class InfoPointRegistry;
class OitRegistry;
class FederationManager;
class OperationsManager;
class Scheduler;
class SelfResolutionManager;
class SensitiveDataFilterManager;
class SnapshotManager;
class TopSummaryStatsCollector;

namespace http {
class AgentControllerSession;
class AppAgentControllerSession;
}  // namespace http

namespace platform {
class OSInfo;
}  // namespace platform

// The entry point type whose custom naming rules are tracked by name and update time.
extern const char* const POCO_ENTRY_POINT;

// The state of one registration of the application agent: the base state plus the registries
// of the application's data. Members are destroyed in the reverse order of their declaration,
// after the state's own scheduler has been stopped.
class AppAgentState : public AgentState {
public:
    // The members of the floors above the core, built as for the base state
    // (agent/app/AppAgentStateParts.h).
    class Parts : public AgentState::Parts {
    public:
        // The session built by `session`, as the application agent's.
        virtual http::AppAgentControllerSession& appAgentSession(http::AgentControllerSession& session) const = 0;
        virtual Owned<ErrorRegistry> errorRegistry(const Logger& logger) const = 0;
        virtual Owned<SensitiveDataFilterManager> sensitiveDataFilterManager(const Logger& logger) const = 0;
        // The host information is gathered once per state; the cloud lookup needs the transport.
        virtual std::unique_ptr<platform::OSInfo> osInfo(Logger& logger, const AppAgentConfig& config) const = 0;
        virtual Owned<SnapshotManager> snapshotManager(const AppAgentState& state) const = 0;
        virtual Owned<DiagnosticRegistry> diagnosticRegistry(const AppAgentState& state) const = 0;
        virtual Owned<TopSummaryStatsCollector> topSummaryStatsCollector(const AppAgentState& state) const = 0;
        virtual Owned<SelfResolutionManager> selfResolutionManager(Logger& logger) const = 0;
        virtual Owned<BusinessTransactionRegistry> businessTransactionRegistry(
            const AppAgentState& state, const AppAgentDelegate& delegate) const = 0;
        virtual Owned<BackendRegistry> backendRegistry(const AppAgentState& state) const = 0;
        virtual Owned<BusinessTransactionFactory> businessTransactionFactory() const = 0;
        virtual Owned<ExitCallFactory> exitCallFactory(Logger& logger) const = 0;
        virtual Owned<FederationManager> federationManager(const AppAgentState& state) const = 0;
        virtual Owned<OitRegistry> oitRegistry(const AppAgentState& state) const = 0;
        virtual Owned<InfoPointRegistry> infoPointRegistry(const AppAgentState& state) const = 0;
        virtual Owned<EumManager> eumManager(const AppAgentState& state) const = 0;
        virtual Owned<AnalyticsCollector> analyticsCollector(const AppAgentState& state) const = 0;

        // What the state asks of those members once built: the parts outlive every state built
        // with them.
        virtual void collectMetricContainers(const AppAgentState& state,
                                             std::list<metrics::MetricContainer*>& containers) const = 0;
        // Some registry holds what the controller has still to register.
        virtual bool holdsUnregisteredObjects(const AppAgentState& state) const = 0;

    protected:
        ~Parts() = default;
    };

    // `parts` outlives the state.
    AppAgentState(const Parts& parts, const AppAgentInfo& info, const AppAgentConfig& config, Logger& logger,
                  const AppAgentDelegate& delegate, bool analyticsEndpointConfigured, bool analyticsEnabled,
                  const TimeSource& time = systemTimeSource());
    ~AppAgentState() override;

    void collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const override;
    // Some registry holds what the controller has still to register.
    bool isObjectRegistrationRequestNeeded() const;

    bool isSnapshotDisabled() const { return appAgentConfig.snapshotsDisabled; }
    http::AppAgentControllerSession& appAgentSession() const;

    // Takes the controller's version into the compatibilities and logs what it means for
    // stack traces.
    void updateControllerCompatibleFeatures(const ControllerVersion& version);

    // Orders the rules and makes them current; keeps track of custom "POCO" rules.
    void setNamingRules(std::unique_ptr<velanor::pb::Config::RuleArr> rules, const AppAgentDelegate& delegate);
    bool isCustomPocoRuleUpdated(const velanor::pb::Config::RuleArr& rules) const;
    void updateCustomPocoRulesMap(const velanor::pb::Config::RuleArr& rules, const AppAgentDelegate& delegate);

private:
    // Before every other member: a member built with the state may ask for the session.
    const Parts& parts_;
    http::AppAgentControllerSession& appAgentSession_;

public:
    const AppAgentInfo& appAgentInfo;
    const AppAgentConfig& appAgentConfig;
    // Carries only timers of the state's own registries; never makes final runs.
    const std::unique_ptr<Scheduler> scheduler;
    ControllerCompatibilities controllerCompatibilities;
    const Owned<ErrorRegistry> errorRegistry;
    const std::unique_ptr<OperationsManager> operationsManager;
    const Owned<SensitiveDataFilterManager> sensitiveDataFilterManager;
    const std::unique_ptr<platform::OSInfo> osInfo;
    // The first member built with the state itself: the registries' snapshot limits ask it.
    const Owned<SnapshotManager> snapshotManager;
    // Tells the snapshot queue when the errors its snapshots wait for are settled.
    const Owned<DiagnosticRegistry> diagnosticRegistry;
    const Owned<TopSummaryStatsCollector> topSummaryStatsCollector;
    // Before the registries: the transaction registry queues into it, the backend registry
    // keeps a reference.
    const Owned<SelfResolutionManager> selfResolutionManager;
    const Owned<BusinessTransactionRegistry> businessTransactionRegistry;
    const Owned<BackendRegistry> backendRegistry;
    // Makes the context of each request; another factory may take its place.
    Owned<BusinessTransactionFactory> businessTransactionFactory;
    const Owned<ExitCallFactory> exitCallFactory;
    const Owned<FederationManager> federationManager;
    const Owned<OitRegistry> oitRegistry;
    const Owned<InfoPointRegistry> infoPointRegistry;
    // Set by the first successful objects registration.
    bool objectsRegisteredOnce = false;
    // The current transaction naming rules, replaced whole; readers copy the pointer.
    NamingRules namingRules;
    // Custom "POCO" rule name -> its update time.
    std::unordered_map<std::string, std::int64_t> customPocoRules;
    const bool analyticsEndpointConfigured;
    const bool analyticsEnabled;
    // End-user monitoring, and the analytics records with their configuration; built after the
    // analytics flags they read.
    const Owned<EumManager> eumManager;
    const Owned<AnalyticsCollector> analyticsCollector;
};

}  // namespace agent
}  // namespace vln
