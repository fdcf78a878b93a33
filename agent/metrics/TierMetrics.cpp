#include "agent/metrics/TierMetrics.h"

#include <string>

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kTierPrefix = "BTM|Application Summary|Component:";
const char* const kThreadPiece = "|Th:";

}  // namespace

TierMetrics::TierMetrics(MetricRegistry& registry, const AgentMetricsContext& context, std::int64_t threadAddId)
    : AppAgentMetricsWithSlowCalls(registry, context), threadAddId_(threadAddId) {}

// Numbers go through std::to_string so that a grouping locale of the host cannot alter paths.
void TierMetrics::appendMetricNamePrefix(std::ostringstream& out) const {
    out << kTierPrefix << std::to_string(context().componentId());
    if (threadAddId_ != kNoThreadAddId) {
        out << kThreadPiece << std::to_string(threadAddId_);
    }
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
