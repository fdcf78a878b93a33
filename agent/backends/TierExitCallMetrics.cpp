#include "agent/backends/TierExitCallMetrics.h"

#include <string>

#include "agent/backends/Backend.h"
#include "agent/backends/ExitCallDestination.h"
#include "agent/core/AgentState.h"
#include "agent/metrics/MetricPathSegments.h"

namespace vln {
namespace agent {
namespace metrics {

TierExitCallMetrics::TierExitCallMetrics(MetricRegistry& registry, const AgentState& state,
                                         ExitCallCustomMetricCategory category, const Backend& backend,
                                         std::int64_t threadAddId)
    : AppAgentMetrics(registry), state_(state), category_(category), backend_(backend), threadAddId_(threadAddId) {}

// An invalid backend has no destination: its paths would end in an empty "To:".
bool TierExitCallMetrics::canRegisterMetrics() const { return state_.enabled && backend_.reportMetrics(); }

// Numbers go through std::to_string so that a grouping locale of the host cannot alter paths.
void TierExitCallMetrics::appendMetricNamePrefix(std::ostringstream& out) const {
    out << kTierPrefix << std::to_string(state_.agentIdentity->componentId);
    if (threadAddId_ != kNoThreadAddId) {
        out << kThreadSegment << std::to_string(threadAddId_);
    }
    out << kExitCallSegment << backend_.exitPointName() << kToSegment << exitCallDestination(backend_);
}

void TierExitCallMetrics::appendExitCallCategory(std::ostringstream& out) const { appendCategoryPiece(out, category_); }

}  // namespace metrics
}  // namespace agent
}  // namespace vln
