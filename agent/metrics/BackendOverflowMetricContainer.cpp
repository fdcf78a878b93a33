/*
 * Counts refused backend calls in a single metric that is registered by the first report allowed
 * to do so. Reports and rollups take the same mutex, so a rollup never sees a report half done.
 */
#include "agent/metrics/BackendOverflowMetricContainer.h"

#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/RollupKinds.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kUnmonitoredCallsPath = "Agent|Discovered Backends|Unmonitored Calls per Minute";

}  // namespace

BackendOverflowMetricContainer::BackendOverflowMetricContainer(MetricRegistry& registry)
    : MetricContainer(registry), unmonitoredCalls_(callClassCountDefinition(registry.logger())) {}

BackendOverflowMetricContainer::~BackendOverflowMetricContainer() {
    // A virtual call in a destructor reaches no further than the class being destroyed, so the
    // metric is forgotten here, while it still exists.
    if (registered()) {
        unRegisterMetrics();
        setRegistered(false);
    }
}

void BackendOverflowMetricContainer::registerMetrics() { registerMetric(unmonitoredCalls_, kUnmonitoredCallsPath); }

void BackendOverflowMetricContainer::unRegisterMetrics() { forgetMetric(unmonitoredCalls_); }

// Rolled up whatever it holds, an empty minute included.
void BackendOverflowMetricContainer::onRollup(velanor::pb::Agent::MetricDataRequest& request) {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    unmonitoredCalls_.forceRollupMetric(request);
}

void BackendOverflowMetricContainer::report(std::int64_t count) {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    // Checked under the mutex, so two first reports cannot both register. While registration is
    // refused, each later report asks again.
    if (!registered() && canRegisterMetrics()) {
        setRegistered(true);
        registerMetrics();
    }
    unmonitoredCalls_.report(count);
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
