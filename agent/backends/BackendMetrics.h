#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "AppAgentMetricData.pb.h"
#include "agent/backends/TierExitCallMetrics.h"
#include "agent/concurrency/Published.h"
#include "agent/metrics/AppAgentMetrics.h"
#include "agent/metrics/ExitCallCustomMetricCategory.h"

namespace vln {
namespace agent {

class AgentState;
class Backend;

namespace metrics {

// Calls to one backend, in one exit-call category (NONE for the backend's main container),
// and the tier exit-call containers of the same calls, one per thread add id. Registers only
// while the backend has its id and is not invalid; its tier exit-call containers register
// with it when they may, else on their own next report.
// The map of tier exit-call containers is guarded by the report mutex: application threads
// create entries while they hold the agent lock only shared. Containers are never removed, so
// the tier's own one (most calls report there) is also published once for reports to find
// without the mutex. A report into a tier exit-call container is made after this container's
// mutex is released; registration and rollup hold this container's mutex while they take a
// tier exit-call container's.
class BackendMetrics : public AppAgentMetrics {
public:
    BackendMetrics(MetricRegistry& registry, const AgentState& state, ExitCallCustomMetricCategory category,
                   const Backend& backend);
    // Forgets its metrics and those of its registered tier exit-call containers.
    ~BackendMetrics() override;

    bool canRegisterMetrics() const override;
    void registerMetrics() override;
    void unRegisterMetrics() override;

    // The forms without a thread add id count for the tier's own thread (kNoThreadAddId).
    void reportCall(std::int64_t timeMillis) override;
    void reportCalls(std::int64_t timeMillis, std::int64_t count) override;
    void reportErrors(std::int64_t count) override;

    // Each reports into this container and into the tier exit-call container of the thread.
    void reportCall(std::int64_t timeMillis, std::int64_t threadAddId);
    void reportCalls(std::int64_t timeMillis, std::int64_t count, std::int64_t threadAddId);
    void reportErrors(std::int64_t count, std::int64_t threadAddId);

    TierExitCallMetrics& getOrCreateTierExitCallMetrics(std::int64_t threadAddId);

    // The backend got its id or a new resolution: create the tier's own tier exit-call
    // container and register when allowed.
    void onBackendRegistered();

protected:
    void appendMetricNamePrefix(std::ostringstream& out) const override;
    void appendExitCallCategory(std::ostringstream& out) const override;
    void rollupLocked(velanor::pb::Agent::MetricDataRequest& request) override;

private:
    TierExitCallMetrics& tierExitCallMetricsLocked(std::int64_t threadAddId);

    const AgentState& state_;
    const ExitCallCustomMetricCategory category_;
    const Backend& backend_;
    std::unordered_map<std::int64_t, std::unique_ptr<TierExitCallMetrics>> tierExitCallMetrics_;
    // The entry of kNoThreadAddId once made.
    Published<TierExitCallMetrics*> ownTierExitCallMetrics_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
