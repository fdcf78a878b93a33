#pragma once

#include <cstdint>
#include <sstream>

#include "agent/metrics/AppAgentMetrics.h"

namespace vln {
namespace agent {
namespace metrics {

// Calls, errors and average response time of one controller-defined information point, under
// "BTM|IPs|IP:<id>|". Nothing reports into it yet, so it stays unregistered and sends nothing.
class InfoPointMetrics : public AppAgentMetrics {
public:
    InfoPointMetrics(MetricRegistry& registry, std::int64_t infoPointId);

    std::int64_t infoPointId() const { return infoPointId_; }

protected:
    void appendMetricNamePrefix(std::ostringstream& out) const override;

private:
    const std::int64_t infoPointId_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
