/*
 * Builds the upload of the top summary statistics and frees the session's slot when it completes.
 * The collector is emptied while the request is being constructed, so a request must be built only
 * when it is going to be sent. The three handlers differ only in that success also updates the
 * time skew.
 */
#include "agent/http/TopSummaryStatsRequest.h"

#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestSlot.h"
#include "agent/metrics/TopSummaryStatsCollector.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const std::string kTopSummaryStatsName = kTopSummaryStatsKind.name;
}

TopSummaryStatsRequest::TopSummaryStatsRequest(const AgentDelegate& agentDelegate,
                                               const std::shared_ptr<AppAgentState>& state)
    : BaseProtobufRequest(agentDelegate, state, kTopSummaryStatsKind.method,
                          kTopSummaryStatsKind.path(state->session->instanceId)) {
    request.set_nodeid(state->agentIdentity->nodeId);
    // Calling mutable_stats() marks the field as present even when the collector adds nothing to
    // it.
    state->topSummaryStatsCollector->getAndResetTopSummaryStats(*request.mutable_stats());
    // Must stay last, so that the logged text shows the filled body.
    logRequest();
}

const std::string& TopSummaryStatsRequest::name() const { return kTopSummaryStatsName; }

int TopSummaryStatsRequest::receiver() const { return kTopSummaryStatsKind.receiver; }

// The status is ignored: whatever the error, the slot is freed for the next upload.
void TopSummaryStatsRequest::onError(Session& session, int) const { RequestReset reset(session.topSummaryStatsSlot); }

void TopSummaryStatsRequest::onSoftFailure(Session& session, const Response&) const {
    RequestReset reset(session.topSummaryStatsSlot);
}

void TopSummaryStatsRequest::onSuccess(AppAgentState& state, const Response& response) const {
    // Its destructor runs after updateTimeSkew, so the slot still holds this request during the
    // update and is emptied even if that throws.
    RequestReset reset(state.appAgentSession().topSummaryStatsSlot);
    state.session->updateTimeSkew(response, agentDelegate());
}

}  // namespace http
}  // namespace agent
}  // namespace vln
