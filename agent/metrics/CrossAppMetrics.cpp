#include "agent/metrics/CrossAppMetrics.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kCrossAppPrefix = "BTM|Application Summary|Cross App";
const char* const kExitCallPiece = "|Exit Call:";
const char* const kToPiece = "|To";
const char* const kFromPiece = "|From";
const char* const kAppPiece = ":App:";

}  // namespace

CrossAppMetrics::CrossAppMetrics(MetricRegistry& registry, std::int64_t otherAppId, const std::string& exitCallType,
                                 bool isOutbound)
    : AppAgentMetrics(registry), otherAppId_(otherAppId), exitCallType_(exitCallType), isOutbound_(isOutbound) {}

void CrossAppMetrics::appendMetricNamePrefix(std::ostringstream& out) const {
    out << kCrossAppPrefix << kExitCallPiece << exitCallType_ << (isOutbound_ ? kToPiece : kFromPiece) << kAppPiece
        << std::to_string(otherAppId_);
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
