#pragma once

#include <cstdint>
#include <mutex>

#include "AppAgentMetricData.pb.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/MetricDefinition.h"

namespace vln {
namespace agent {
namespace metrics {

// Calls to backends that the discovery limit refused. Reports come from application threads
// that hold the agent lock only shared, so each, with the registration on the first, and the
// rollup run under the container's own mutex.
class BackendOverflowMetricContainer : public MetricContainer {
public:
    explicit BackendOverflowMetricContainer(MetricRegistry& registry);
    // Forgets its metric when registered.
    ~BackendOverflowMetricContainer() override;

    void registerMetrics() override;
    void unRegisterMetrics() override;
    void onRollup(velanor::pb::Agent::MetricDataRequest& request) override;

    void report(std::int64_t count);

private:
    // Guards unmonitoredCalls_: its reports, registration and rollup.
    std::mutex reportMutex_;
    MetricDefinition unmonitoredCalls_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
