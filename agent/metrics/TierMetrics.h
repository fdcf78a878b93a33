#pragma once

#include <cstdint>

#include "agent/metrics/AppAgentMetricsWithSlowCalls.h"
#include "agent/metrics/ThreadAddId.h"

namespace vln {
namespace agent {
namespace metrics {

// The tier's own metrics (thread add id kNoThreadAddId), or those of the work of one asynchronous hop
// (its thread add id). The tier id in the paths is the one the agent state holds when the
// container registers.
class TierMetrics : public AppAgentMetricsWithSlowCalls {
public:
    TierMetrics(MetricRegistry& registry, const AgentState& state, std::int64_t threadAddId);

protected:
    void appendMetricNamePrefix(std::ostringstream& out) const override;

private:
    const std::int64_t threadAddId_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
