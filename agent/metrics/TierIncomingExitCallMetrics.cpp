/*
 * Builds the metric paths for calls entering the tier from one upstream source. The path grows
 * from the tier's own prefix through the exit call type to the source, and the kind of upstream
 * application decides how that source is written.
 */
#include "agent/metrics/TierIncomingExitCallMetrics.h"

#include "agent/metrics/MetricPathSegments.h"

namespace vln {
namespace agent {
namespace metrics {

// Passing kNoThreadAddId keeps the thread segment out of the tier prefix.
TierIncomingExitCallMetrics::TierIncomingExitCallMetrics(MetricRegistry& registry, const AgentState& state,
                                                         UpstreamAppType upstreamAppType,
                                                         const std::string& exitCallType, std::int64_t upstreamAppId,
                                                         const std::string& upstreamComponent)
    : TierMetrics(registry, state, kNoThreadAddId),
      upstreamAppType_(upstreamAppType),
      exitCallType_(exitCallType),
      upstreamAppId_(upstreamAppId),
      upstreamComponent_(upstreamComponent) {}

TierIncomingExitCallMetrics::~TierIncomingExitCallMetrics() = default;

void TierIncomingExitCallMetrics::appendMetricNamePrefix(std::ostringstream& out) const {
    TierMetrics::appendMetricNamePrefix(out);
    out << kExitCallSegment << exitCallType_;
    // Within the same application the component alone names the source. The other two kinds put
    // the application id before it, so equal component names in applications 7 and 8 get different
    // paths. Any other value ends the path at the exit call type.
    switch (upstreamAppType_) {
        case UpstreamAppType::SAME_APPLICATION:
            out << kFromSegment << upstreamComponent_;
            break;
        case UpstreamAppType::OTHER_APPLICATION:
            out << kFromAppSegment << std::to_string(upstreamAppId_) << kFromSegment << upstreamComponent_;
            break;
        case UpstreamAppType::FEDERATED_APPLICATION:
            out << kFromFederatedAppSegment << std::to_string(upstreamAppId_) << kFromFederatedComponentSegment
                << upstreamComponent_;
            break;
        default:
            break;
    }
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
