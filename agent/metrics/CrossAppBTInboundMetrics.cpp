/*
 * Builds the metric path that tells one upstream transaction's calls apart from another's, and
 * leaves the reporting to the shared metrics. The path runs from the called transaction and this
 * agent's component, through the exit type, back to the calling application, component and
 * transaction.
 */
#include "agent/metrics/CrossAppBTInboundMetrics.h"

#include "agent/core/AgentState.h"
#include "agent/metrics/MetricPathSegments.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kFromTransactionSegment = "|From:BT:";

}  // namespace

// The texts are copied into members, but the state is only referenced and must outlive the
// container.
CrossAppBTInboundMetrics::CrossAppBTInboundMetrics(MetricRegistry& registry, const AgentState& state,
                                                   std::int64_t upstreamAppId, const std::string& upstreamComponent,
                                                   std::int64_t upstreamBtId, std::int64_t btId,
                                                   const std::string& exitCallType)
    : AppAgentMetrics(registry),
      state_(state),
      upstreamAppId_(upstreamAppId),
      upstreamComponent_(upstreamComponent),
      upstreamBtId_(upstreamBtId),
      btId_(btId),
      exitCallType_(exitCallType) {}

// Numbers go through std::to_string so that a grouping locale of the host cannot alter paths.
void CrossAppBTInboundMetrics::appendMetricNamePrefix(std::ostringstream& out) const {
    // The component id is read from the agent identity each time a prefix is built, so the
    // identity must be set by then. An upstreamBtId of 9 ends the path with "|From:BT:9".
    out << kTransactionPrefix << std::to_string(btId_) << kComponentSegment
        << std::to_string(state_.agentIdentity->componentId) << kExitCallSegment << exitCallType_ << kFromAppSegment
        << std::to_string(upstreamAppId_) << kFromSegment << upstreamComponent_ << kFromTransactionSegment
        << std::to_string(upstreamBtId_);
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
