/*
 * Names the metrics of one information point by its numeric id: for id 42 the prefix written is
 * BTM|IPs|IP:42, without a closing separator.
 */
#include "agent/metrics/InfoPointMetrics.h"

#include <string>

namespace vln {
namespace agent {
namespace metrics {

InfoPointMetrics::InfoPointMetrics(MetricRegistry& registry, std::int64_t infoPointId)
    : AppAgentMetrics(registry), infoPointId_(infoPointId) {}

void InfoPointMetrics::appendMetricNamePrefix(std::ostringstream& out) const {
    out << "BTM|IPs|IP:" << std::to_string(infoPointId_);
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
