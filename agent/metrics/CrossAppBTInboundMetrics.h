#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "agent/metrics/AppAgentMetrics.h"

namespace vln {
namespace agent {

class AgentState;

namespace metrics {

// Calls of one exit type into one transaction of this application from one transaction of a
// component of another application.
class CrossAppBTInboundMetrics : public AppAgentMetrics {
public:
    CrossAppBTInboundMetrics(MetricRegistry& registry, const AgentState& state, std::int64_t upstreamAppId,
                             const std::string& upstreamComponent, std::int64_t upstreamBtId, std::int64_t btId,
                             const std::string& exitCallType);

protected:
    void appendMetricNamePrefix(std::ostringstream& out) const override;

private:
    const AgentState& state_;
    const std::int64_t upstreamAppId_;
    const std::string upstreamComponent_;
    const std::int64_t upstreamBtId_;
    const std::int64_t btId_;
    const std::string exitCallType_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
