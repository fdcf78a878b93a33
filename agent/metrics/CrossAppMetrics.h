#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "agent/metrics/AppAgentMetrics.h"

namespace vln {
namespace agent {
namespace metrics {

// Calls of one exit type between this application and another monitored one, in one
// direction: to it (outbound) or from it (inbound).
class CrossAppMetrics : public AppAgentMetrics {
public:
    CrossAppMetrics(MetricRegistry& registry, std::int64_t otherAppId, const std::string& exitCallType,
                    bool isOutbound);

protected:
    void appendMetricNamePrefix(std::ostringstream& out) const override;

private:
    const std::int64_t otherAppId_;
    const std::string exitCallType_;
    const bool isOutbound_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
