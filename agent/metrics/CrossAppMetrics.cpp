/*
 * Places the shared metrics for traffic with one other application under a path made of the exit
 * type, the direction and that application's id.
 */
#include "agent/metrics/CrossAppMetrics.h"

#include "agent/metrics/MetricPathSegments.h"
namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kCrossAppPrefix = "BTM|Application Summary|Cross App";
const char* const kToDirection = "|To";
const char* const kFromDirection = "|From";
const char* const kAppSegment = ":App:";

}  // namespace

CrossAppMetrics::CrossAppMetrics(MetricRegistry& registry, std::int64_t otherAppId, const std::string& exitCallType,
                                 bool isOutbound)
    : AppAgentMetrics(registry), otherAppId_(otherAppId), exitCallType_(exitCallType), isOutbound_(isOutbound) {}

void CrossAppMetrics::appendMetricNamePrefix(std::ostringstream& out) const {
    // With otherAppId 12 the path ends in "|To:App:12" for outbound calls and "|From:App:12" for
    // inbound ones, so the two directions never share a metric.
    out << kCrossAppPrefix << kExitCallSegment << exitCallType_ << (isOutbound_ ? kToDirection : kFromDirection)
        << kAppSegment << std::to_string(otherAppId_);
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
