#include "agent/http/TopSummaryStatsRequest.h"

#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestSlot.h"
#include "agent/metrics/TopSummaryStatsCollector.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const std::string kName = kTopSummaryStatsKind.name;
}

TopSummaryStatsRequest::TopSummaryStatsRequest(AgentDelegate const& agentDelegate,
                                               std::shared_ptr<AppAgentState> const& state)
    : BaseProtobufRequest(agentDelegate, state, kTopSummaryStatsKind.method,
                          kTopSummaryStatsKind.path(state->session->instanceId)) {
    request.set_nodeid(state->agentIdentity->nodeId);
    state->topSummaryStatsCollector->getAndResetTopSummaryStats(*request.mutable_stats());
    logRequest();
}

std::string const& TopSummaryStatsRequest::name() const { return kName; }

int TopSummaryStatsRequest::receiver() const { return kTopSummaryStatsKind.receiver; }

void TopSummaryStatsRequest::onError(Session& session, int) const { RequestReset reset(session.topSummaryStatsSlot); }

void TopSummaryStatsRequest::onSoftFailure(Session& session, Response const&) const {
    RequestReset reset(session.topSummaryStatsSlot);
}

void TopSummaryStatsRequest::onSuccess(AppAgentState& state, Response const& response) const {
    RequestReset reset(state.appAgentSession().topSummaryStatsSlot);
    state.session->updateTimeSkew(response, agentDelegate());
}

}  // namespace http
}  // namespace agent
}  // namespace vln
