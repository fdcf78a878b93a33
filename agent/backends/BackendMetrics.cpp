/*
 * Counts each report twice: in the container itself and in a child container chosen by thread add
 * id and made on first use. Registration, removal and rollup handle the container first and then
 * walk its children. The backend decides whether registration is allowed and supplies the
 * destination part of the metric names, so both follow its state.
 */
#include "agent/backends/BackendMetrics.h"

#include <mutex>

#include "agent/backends/Backend.h"
#include "agent/backends/ExitCallDestination.h"
#include "agent/metrics/ThreadAddId.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kBackendPrefix = "BTM|Backends|";
const char* const kMetricUnresolvedFormat = "Component:{[UNRESOLVED][%1%]}";
const char* const kMetricComponentFormat = "Component:%1%";
const char* const kMetricCrossAppFormat = "App:%1%";
const char* const kMetricFederatedFormat = "ExApp:%1%";

}  // namespace

BackendMetrics::BackendMetrics(MetricRegistry& registry, const AgentState& state, ExitCallCustomMetricCategory category,
                               const Backend& backend)
    : AppAgentMetrics(registry), state_(state), category_(category), backend_(backend) {}

// Unregisters here because a virtual call from the base destructor would no longer reach this
// class's override, and the children would already be destroyed.
BackendMetrics::~BackendMetrics() {
    if (registered()) {
        unRegisterMetrics();
        setRegistered(false);
    }
}

bool BackendMetrics::canRegisterMetrics() const { return backend_.reportMetrics(); }

void BackendMetrics::registerMetrics() {
    AppAgentMetrics::registerMetrics();
    for (auto& entry : tierExitCallMetrics_) {
        entry.second->registerIfAllowed();
    }
}

void BackendMetrics::unRegisterMetrics() {
    AppAgentMetrics::unRegisterMetrics();
    for (auto& entry : tierExitCallMetrics_) {
        entry.second->unRegisterIfRegistered();
    }
}

void BackendMetrics::rollupLocked(velanor::pb::Agent::MetricDataRequest& request) {
    AppAgentMetrics::rollupLocked(request);
    // Runs with this container's mutex held while each child takes its own. The order is
    // container, then child; taking them the other way round could deadlock.
    for (auto& entry : tierExitCallMetrics_) {
        entry.second->onRollup(request);
    }
}

void BackendMetrics::reportCall(std::int64_t timeMillis) { reportCall(timeMillis, kNoThreadAddId); }

void BackendMetrics::reportCalls(std::int64_t timeMillis, std::int64_t count) {
    reportCalls(timeMillis, count, kNoThreadAddId);
}

void BackendMetrics::reportErrors(std::int64_t count) { reportErrors(count, kNoThreadAddId); }

// This container and the tier exit-call container each serialise their own reports.
void BackendMetrics::reportCall(std::int64_t timeMillis, std::int64_t threadAddId) {
    // The base call must have released the report mutex before the next line, which may lock it
    // again.
    AppAgentMetrics::reportCall(timeMillis);
    getOrCreateTierExitCallMetrics(threadAddId).reportCall(timeMillis);
}

void BackendMetrics::reportCalls(std::int64_t timeMillis, std::int64_t count, std::int64_t threadAddId) {
    AppAgentMetrics::reportCalls(timeMillis, count);
    getOrCreateTierExitCallMetrics(threadAddId).reportCalls(timeMillis, count);
}

void BackendMetrics::reportErrors(std::int64_t count, std::int64_t threadAddId) {
    AppAgentMetrics::reportErrors(count);
    getOrCreateTierExitCallMetrics(threadAddId).reportErrors(count);
}

TierExitCallMetrics& BackendMetrics::getOrCreateTierExitCallMetrics(std::int64_t threadAddId) {
    // Null means the tier's own child isn't made yet. Two threads may both see null; the mutex
    // below lets one create it and the other find it.
    if (threadAddId == kNoThreadAddId) {
        TierExitCallMetrics* const own = ownTierExitCallMetrics_.load();
        if (own != nullptr) {
            return *own;
        }
    }
    const std::lock_guard<std::mutex> lock(reportMutex());
    return tierExitCallMetricsLocked(threadAddId);
}

void BackendMetrics::onBackendRegistered() {
    const std::lock_guard<std::mutex> lock(reportMutex());
    // Made before registering, so that it is already in the map when the children are walked. The
    // locked form is needed because the mutex is held here and isn't recursive.
    tierExitCallMetricsLocked(kNoThreadAddId);
    registerLazily();
}

void BackendMetrics::appendMetricNamePrefix(std::ostringstream& out) const {
    // With number 7 the unresolved format gives "BTM|Backends|Component:{[UNRESOLVED][7]}" and the
    // component format "BTM|Backends|Component:7". Without a destination only the prefix is
    // written.
    out << kBackendPrefix
        << backend_.generateDestination(kMetricUnresolvedFormat, kMetricComponentFormat, kMetricCrossAppFormat,
                                        kMetricFederatedFormat);
}

void BackendMetrics::appendExitCallCategory(std::ostringstream& out) const { appendCategoryPiece(out, category_); }

TierExitCallMetrics& BackendMetrics::tierExitCallMetricsLocked(std::int64_t threadAddId) {
    // A new id gets an empty slot, filled below. Callers may keep the returned reference after
    // unlocking: a rehash leaves the container itself where it is.
    std::unique_ptr<TierExitCallMetrics>& tier = tierExitCallMetrics_[threadAddId];
    if (!tier) {
        tier = std::make_unique<TierExitCallMetrics>(registry(), state_, category_, backend_, threadAddId);
        if (threadAddId == kNoThreadAddId) {
            // Stored only once the container is fully built, since reports read this pointer
            // without the mutex.
            ownTierExitCallMetrics_.store(tier.get());
        }
    }
    return *tier;
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
