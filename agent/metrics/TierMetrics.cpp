#include "agent/metrics/TierMetrics.h"

#include <string>

#include "agent/core/AgentState.h"
#include "agent/metrics/MetricPathSegments.h"

namespace vln {
namespace agent {
namespace metrics {
TierMetrics::TierMetrics(MetricRegistry& registry, const AgentState& state, std::int64_t threadAddId)
    : AppAgentMetricsWithSlowCalls(registry, state), threadAddId_(threadAddId) {}

// Numbers go through std::to_string so that a grouping locale of the host cannot alter paths.
void TierMetrics::appendMetricNamePrefix(std::ostringstream& out) const {
    out << kTierPrefix << std::to_string(state().agentIdentity->componentId);
    if (threadAddId_ != kNoThreadAddId) {
        out << kThreadSegment << std::to_string(threadAddId_);
    }
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
