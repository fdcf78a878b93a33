/*
 * Folds repeated refusals of metrics into a single error event: notifyOverflow raises a flag, and
 * the next reportOverflow lowers it and adds the event.
 */
#include "agent/core/MetricOverflowHandler.h"

#include <boost/format.hpp>

#include "AppAgentEventData.pb.h"
#include "agent/core/AgentState.h"
#include "agent/core/EventRegistry.h"

namespace vln {
namespace agent {

namespace {

const char* const kLimitReachedSummary = "Metric registration limit of %d reached";

}  // namespace

MetricOverflowHandler::MetricOverflowHandler(const AgentState& state, const NodeProperty& limit)
    : OverflowHandler(state), limit_(limit) {}

void MetricOverflowHandler::notifyOverflow() { overflow_.store(true); }

void MetricOverflowHandler::reportOverflow() {
    // Reading and clearing in one exchange keeps a notification that arrives just afterwards for
    // the next report.
    if (overflow_.exchange(false)) {
        // The text shows the limit at reporting time.
        state().eventRegistry->addApplicationEvent<false>(velanor::pb::Agent::ERROR,
                                                          velanor::pb::Agent::AGENT_METRIC_REG_LIMIT_REACHED,
                                                          (boost::format(kLimitReachedSummary) % limit_.value()).str());
    }
}

}  // namespace agent
}  // namespace vln
