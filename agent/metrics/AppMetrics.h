#pragma once

#include "agent/metrics/AppAgentMetricsWithSlowCalls.h"

namespace vln {
namespace agent {
namespace metrics {

// The application summary: every finished business transaction of the node, under
// "BTM|Application Summary|".
class AppMetrics : public AppAgentMetricsWithSlowCalls {
public:
    AppMetrics(MetricRegistry& registry, const AgentState& state);

protected:
    void appendMetricNamePrefix(std::ostringstream& out) const override;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
