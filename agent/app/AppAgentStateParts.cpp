/*
 * Creates the concrete objects behind the application agent state's members and answers questions
 * that need their full types. Most factory methods just pass their arguments on to the
 * constructor, but some dereference members of the state they are given, which fixes an order in
 * which the members must be created. The class keeps no data of its own, so a single shared
 * instance serves all callers.
 */
#include "agent/app/AppAgentStateParts.h"

#include "agent/backends/BackendRegistry.h"
#include "agent/backends/FederationManager.h"
#include "agent/backends/SelfResolutionManager.h"
#include "agent/core/OSInfo.h"
#include "agent/http/AWSInstanceIdSource.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/ConnectionBackoffHelper.h"
#include "agent/metrics/InfoPointRegistry.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/TopSummaryStatsCollector.h"
#include "agent/snapshots/DiagnosticRegistry.h"
#include "agent/snapshots/ErrorRegistry.h"
#include "agent/snapshots/OitRegistry.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/AnalyticsCollector.h"
#include "agent/transactions/EumManager.h"
#include "agent/transactions/context/ExitCallFactory.h"
#include "agent/transactions/registry/BusinessTransactionFactory.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

namespace vln {
namespace agent {

// Makes the derived session but returns it as the base type. appAgentSession depends on this
// choice of class.
Owned<http::AgentControllerSession> AppAgentStateParts::session(Logger& logger, const Clock& clock) const {
    return makeOwned<http::AgentControllerSession, http::AppAgentControllerSession>(logger, clock);
}

// The session is itself the clock: the return converts it to its ControllerClock base. The
// reference is therefore valid just as long as the session lives.
const ControllerClock& AppAgentStateParts::controllerClock(const http::AgentControllerSession& session) const {
    return session;
}

Owned<metrics::MetricRegistry> AppAgentStateParts::metricRegistry(const AgentState& state) const {
    return makeOwned<metrics::MetricRegistry>(state);
}

Owned<http::ConnectionBackoffHelper> AppAgentStateParts::connectionBackoffHelper() const {
    return makeOwned<http::ConnectionBackoffHelper>();
}

// Unchecked downcast, valid for a session made by the session method above. Passing one of another
// class is undefined behaviour, so the two methods must change together.
http::AppAgentControllerSession& AppAgentStateParts::appAgentSession(http::AgentControllerSession& session) const {
    return static_cast<http::AppAgentControllerSession&>(session);
}

Owned<ErrorRegistry> AppAgentStateParts::errorRegistry(const Logger& logger) const {
    return makeOwned<ErrorRegistry>(logger);
}

Owned<SensitiveDataFilterManager> AppAgentStateParts::sensitiveDataFilterManager(const Logger& logger) const {
    return makeOwned<SensitiveDataFilterManager>(logger);
}

std::unique_ptr<platform::OSInfo> AppAgentStateParts::osInfo(Logger& logger, const AppAgentConfig& config) const {
    // The source lives on this stack frame, so OSInfo may use it while it is being constructed but
    // must not hold on to it.
    const http::AWSInstanceIdSource cloudInstanceIdSource(logger);
    return std::make_unique<platform::OSInfo>(logger, config.cloudInstanceIdLookup,
                                              config.cloudInstanceIdLookupTimeoutMs, cloudInstanceIdSource);
}

Owned<SnapshotManager> AppAgentStateParts::snapshotManager(const AppAgentState& state) const {
    return makeOwned<SnapshotManager>(state);
}

// Dereferences two members of the state, so metricRegistry and snapshotManager must both be set
// before this is called. The registry receives references to the objects themselves, not to the
// owning pointers.
Owned<DiagnosticRegistry> AppAgentStateParts::diagnosticRegistry(const AppAgentState& state) const {
    return makeOwned<DiagnosticRegistry>(state, *state.metricRegistry, *state.snapshotManager);
}

Owned<TopSummaryStatsCollector> AppAgentStateParts::topSummaryStatsCollector(const AppAgentState& state) const {
    return makeOwned<TopSummaryStatsCollector>(state);
}

Owned<SelfResolutionManager> AppAgentStateParts::selfResolutionManager(Logger& logger) const {
    return makeOwned<SelfResolutionManager>(logger);
}

Owned<BusinessTransactionRegistry> AppAgentStateParts::businessTransactionRegistry(
    const AppAgentState& state, const AppAgentDelegate& delegate) const {
    return makeOwned<BusinessTransactionRegistry>(state, delegate);
}

// Needs state.selfResolutionManager to be set already, since it is dereferenced here to be passed
// to the registry.
Owned<BackendRegistry> AppAgentStateParts::backendRegistry(const AppAgentState& state) const {
    return makeOwned<BackendRegistry>(state, *state.selfResolutionManager);
}

Owned<BusinessTransactionFactory> AppAgentStateParts::businessTransactionFactory() const {
    return makeOwned<BusinessTransactionFactory>();
}

Owned<ExitCallFactory> AppAgentStateParts::exitCallFactory(Logger& logger) const {
    return makeOwned<ExitCallFactory>(logger);
}

Owned<FederationManager> AppAgentStateParts::federationManager(const AppAgentState& state) const {
    return makeOwned<FederationManager>(state);
}

Owned<OitRegistry> AppAgentStateParts::oitRegistry(const AppAgentState& state) const {
    return makeOwned<OitRegistry>(state);
}

Owned<InfoPointRegistry> AppAgentStateParts::infoPointRegistry(const AppAgentState& state) const {
    return makeOwned<InfoPointRegistry>(state);
}

Owned<EumManager> AppAgentStateParts::eumManager(const AppAgentState& state) const {
    return makeOwned<EumManager>(state);
}

Owned<AnalyticsCollector> AppAgentStateParts::analyticsCollector(const AppAgentState& state) const {
    return makeOwned<AnalyticsCollector>(state);
}

// Hands one list through five registries, each of which must already exist. A further registry
// with metrics has to be added here to be collected.
void AppAgentStateParts::collectMetricContainers(const AppAgentState& state,
                                                 std::list<metrics::MetricContainer*>& containers) const {
    state.businessTransactionRegistry->collectMetricContainers(containers);
    state.backendRegistry->collectMetricContainers(containers);
    state.diagnosticRegistry->collectMetricContainers(containers);
    state.metricRegistry->collectMetricContainers(containers);
    state.infoPointRegistry->collectMetricContainers(containers);
}

// Looks just at what the registries and managers hold, not at whether a first registration has
// taken place. The calls run until one returns true, so the later ones may be skipped and must not
// be relied on for side effects.
bool AppAgentStateParts::holdsUnregisteredObjects(const AppAgentState& state) const {
    return state.businessTransactionRegistry->hasUnRegisteredBusinessTransactions() ||
           state.backendRegistry->hasUnRegisteredBackends() || state.selfResolutionManager->hasQueuedBackendIds() ||
           state.federationManager->hasUnRegisteredMetadatas() ||
           state.federationManager->hasFederatedUnresolvedBackends() ||
           state.diagnosticRegistry->hasUnRegisteredDiagnostics();
}

// The local static is built on the first call, and the language makes that initialisation
// thread-safe. Callers share the one instance, which works without a lock because the methods are
// const and the class has no fields of its own.
const AppAgentStateParts& appAgentStateParts() {
    static const AppAgentStateParts parts;
    return parts;
}

}  // namespace agent
}  // namespace vln
