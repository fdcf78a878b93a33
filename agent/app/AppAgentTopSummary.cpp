/*
 * Hands the collected top summary statistics to the controller session, one request at a time. The
 * method takes one reference to the current agent state and asks in turn whether uploading is
 * allowed, whether the session's slot is free and whether the collector counted any exit point
 * type. Only when all three agree does it build a request from that same state and send it in the
 * slot.
 */
#include <memory>

#include "agent/app/AppAgent.h"
#include "agent/core/AppAgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/RequestSlot.h"
#include "agent/http/SlotSending.h"
#include "agent/http/TopSummaryStatsRequest.h"
#include "agent/metrics/TopSummaryStatsCollector.h"

namespace vln {
namespace agent {

namespace {

const char* const kTopSummarySubject = "top summary stats";
const char* const kTopSummaryNotEnabled = "Attempting to send top summary stats without an initial config update";
const char* const kTopSummaryPending = "Skipping top summary stats request as a previous request is still pending";
const char* const kNoTopSummary = "Skipping top summary stats request as no new data is available";
const char* const kSchedulingTopSummary = "Scheduling new top summary stats request";

}  // namespace

void AppAgent::processAndSendTopSummaryStats(AgentLockExclusive) const {
    const std::shared_ptr<AppAgentState> state = appAgentState();
    if (!mayUpload(*state, kTopSummarySubject, kTopSummaryNotEnabled)) {
        return;
    }
    http::RequestSlot& slot = state->appAgentSession().topSummaryStatsSlot;
    // A second request is not queued behind the first: this pass leaves the collector as it is,
    // for a later pass to send.
    if (slot.inFlight()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kTopSummaryPending;
        return;
    }
    if (state->topSummaryStatsCollector->exitPointTypeCount() == 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kNoTopSummary;
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kSchedulingTopSummary;
    http::sendInSlot(slot, std::make_shared<http::TopSummaryStatsRequest>(appAgentDelegate(), state), httpDelegate());
}

}  // namespace agent
}  // namespace vln
