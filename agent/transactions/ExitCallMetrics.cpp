/*
 * Builds the metric paths for the calls one transaction makes to one backend. Registration is
 * possible once both have their ids. A path starts with the transaction, goes through the upstream
 * call chain if the request continues one, and ends with this component, its thread and the exit
 * call. appendUpstreamChain tells the prefix builder which of these last parts the chain has
 * already covered.
 */
#include "agent/transactions/ExitCallMetrics.h"

#include <string>

#include "agent/backends/Backend.h"
#include "agent/backends/ExitCallDestination.h"
#include "agent/core/AgentState.h"
#include "agent/metrics/MetricPathSegments.h"
#include "agent/transactions/BusinessTransaction.h"

namespace vln {
namespace agent {
namespace metrics {

ExitCallMetrics::ExitCallMetrics(MetricRegistry& registry, const AgentState& state,
                                 ExitCallCustomMetricCategory category, const Backend& backend,
                                 const BusinessTransaction& transaction,
                                 const std::vector<UpstreamCallChainLink>& upstreamCallChain, bool isContinuing,
                                 std::int64_t threadAddId)
    : AppAgentMetrics(registry),
      state_(state),
      category_(category),
      backend_(backend),
      transaction_(transaction),
      upstreamCallChain_(upstreamCallChain),
      isContinuing_(isContinuing),
      threadAddId_(threadAddId) {}

// The path contains the transaction's id, so it cannot be written properly before that id is
// assigned.
bool ExitCallMetrics::canRegisterMetrics() const { return backend_.hasBackendId() && transaction_.hasBtId(); }

void ExitCallMetrics::onExitCallRegistered() { registerIfAllowed(); }

// Numbers go through std::to_string so that a grouping locale of the host cannot alter paths.
void ExitCallMetrics::appendMetricNamePrefix(std::ostringstream& out) const {
    const std::string tier = std::to_string(state_.agentIdentity->componentId);
    const std::string type = backend_.exitPointName();
    const std::string destination = exitCallDestination(backend_);

    out << kTransactionPrefix << std::to_string(transaction_.btId());
    bool ownComponentHidden = false;
    // The flag is tested first, so a chain is ignored unless the transaction is a continuing one.
    // A true result means the chain's last link already is this very call, and adding the parts
    // below would name it twice.
    if (isContinuing_ && appendUpstreamChain(out, tier, type, destination, ownComponentHidden)) {
        return;
    }
    // Left out when a link of the chain named no exit call. With a single such link of component 3
    // and own component 5, the path goes from 3 straight to the thread or exit call, and 5 does
    // not appear.
    if (!ownComponentHidden) {
        out << kComponentSegment << tier;
    }
    if (threadAddId_ != kNoThreadAddId) {
        out << kThreadSegment << std::to_string(threadAddId_);
    }
    out << kExitCallSegment << type << kToSegment << destination;
}

// Writes the links to `out` even when it returns false. It only ever raises ownComponentHidden, so
// the caller must set it to false beforehand.
bool ExitCallMetrics::appendUpstreamChain(std::ostringstream& out, const std::string& tier, const std::string& type,
                                          const std::string& destination, bool& ownComponentHidden) const {
    for (const UpstreamCallChainLink& link : upstreamCallChain_) {
        out << kComponentSegment << link.component;
        for (const std::int64_t id : link.threadAddIds) {
            out << kThreadSegment << std::to_string(id);
        }
        // One of the two is enough to write the exit call, and the other may then be empty in the
        // path.
        if (!link.destination.empty() || !link.exitCallType.empty()) {
            out << kExitCallSegment << link.exitCallType << kToSegment << link.destination;
        } else {
            // Any link can set this, not just the last, and later links do not clear it.
            ownComponentHidden = true;
        }
    }
    // back() on an empty vector is undefined, so this check must come before it.
    if (upstreamCallChain_.empty()) {
        return false;
    }
    const UpstreamCallChainLink& last = upstreamCallChain_.back();
    // A link without threads is given the same value as a call without one, so that the two
    // compare equal.
    const std::int64_t lastThreadAddId = last.threadAddIds.empty() ? kNoThreadAddId : last.threadAddIds.back();
    // All four parts must agree. If only the thread differs, the call counts as a new one and its
    // own segments are added after the chain.
    return last.component == tier && last.exitCallType == type && last.destination == destination &&
           lastThreadAddId == threadAddId_;
}

void ExitCallMetrics::appendExitCallCategory(std::ostringstream& out) const { appendCategoryPiece(out, category_); }

}  // namespace metrics
}  // namespace agent
}  // namespace vln
