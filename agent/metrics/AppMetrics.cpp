/*
 * Supplies the fixed path under which the inherited code registers the shared, error and slow-call
 * metrics of the whole application.
 */
#include "agent/metrics/AppMetrics.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kApplicationSummary = "BTM|Application Summary";

}  // namespace

AppMetrics::AppMetrics(MetricRegistry& registry, const AgentState& state)
    : AppAgentMetricsWithSlowCalls(registry, state) {}

void AppMetrics::appendMetricNamePrefix(std::ostringstream& out) const { out << kApplicationSummary; }

}  // namespace metrics
}  // namespace agent
}  // namespace vln
