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
    AppAgentState(const AppAgentInfo& info, const AppAgentConfig& config, Logger& logger,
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

    const AppAgentInfo& appAgentInfo;
    const AppAgentConfig& appAgentConfig;
    // Carries only timers of the state's own registries; never makes final runs.
    const std::unique_ptr<Scheduler> scheduler;
    ControllerCompatibilities controllerCompatibilities;
    const std::unique_ptr<ErrorRegistry> errorRegistry;
    const std::unique_ptr<OperationsManager> operationsManager;
    const std::unique_ptr<SensitiveDataFilterManager> sensitiveDataFilterManager;
    const std::unique_ptr<platform::OSInfo> osInfo;
    // The first member built with the state itself: the registries' snapshot limits ask it.
    const std::unique_ptr<SnapshotManager> snapshotManager;
    // Tells the snapshot queue when the errors its snapshots wait for are settled.
    const std::unique_ptr<DiagnosticRegistry> diagnosticRegistry;
    const std::unique_ptr<TopSummaryStatsCollector> topSummaryStatsCollector;
    // Before the registries: the transaction registry queues into it, the backend registry
    // keeps a reference.
    const std::unique_ptr<SelfResolutionManager> selfResolutionManager;
    const std::unique_ptr<BusinessTransactionRegistry> businessTransactionRegistry;
    const std::unique_ptr<BackendRegistry> backendRegistry;
    // Makes the context of each request; another factory may take its place.
    std::unique_ptr<BusinessTransactionFactory> businessTransactionFactory;
    const std::unique_ptr<ExitCallFactory> exitCallFactory;
    const std::unique_ptr<FederationManager> federationManager;
    const std::unique_ptr<OitRegistry> oitRegistry;
    const std::unique_ptr<InfoPointRegistry> infoPointRegistry;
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
    const std::unique_ptr<EumManager> eumManager;
    const std::unique_ptr<AnalyticsCollector> analyticsCollector;
};

}  // namespace agent
}  // namespace vln
