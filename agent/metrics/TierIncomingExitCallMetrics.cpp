#include "agent/metrics/TierIncomingExitCallMetrics.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kExitCallPiece = "|Exit Call:";
const char* const kFromPiece = "|From:";
const char* const kFromAppPiece = "|From:App:";
const char* const kFromExternalAppPiece = "|From:ExApp:";
const char* const kFromExternalComponentPiece = "|From:ExComp:";

}  // namespace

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
    out << kExitCallPiece << exitCallType_;
    switch (upstreamAppType_) {
        case UpstreamAppType::SAME_APPLICATION:
            out << kFromPiece << upstreamComponent_;
            break;
        case UpstreamAppType::OTHER_APPLICATION:
            out << kFromAppPiece << std::to_string(upstreamAppId_) << kFromPiece << upstreamComponent_;
            break;
        case UpstreamAppType::FEDERATED_APPLICATION:
            out << kFromExternalAppPiece << std::to_string(upstreamAppId_) << kFromExternalComponentPiece
                << upstreamComponent_;
            break;
        default:
            break;
    }
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
