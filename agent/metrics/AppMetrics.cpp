#include "agent/metrics/AppMetrics.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kApplicationSummary = "BTM|Application Summary";

}  // namespace

AppMetrics::AppMetrics(MetricRegistry& registry, const AgentMetricsContext& context)
    : AppAgentMetricsWithSlowCalls(registry, context) {}

void AppMetrics::appendMetricNamePrefix(std::ostringstream& out) const { out << kApplicationSummary; }

}  // namespace metrics
}  // namespace agent
}  // namespace vln
