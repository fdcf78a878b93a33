#pragma once

#include <memory>
#include <string>

#include "AppAgentTopSummaryStats.pb.h"
#include "agent/core/AgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/http/BaseProtobufRequest.h"

namespace vln {
namespace agent {
namespace http {

// Uploads the top summary statistics of the state's collector. Building the request drains
// the collector into the body, which always carries the statistics list, even an empty one;
// a failed upload loses them, and the next one sends what has been collected since. Lives in
// the session's topSummaryStatsSlot; every completion but an abort empties that slot.
class TopSummaryStatsRequest : public BaseProtobufRequest<velanor::pb::Agent::TopSummaryStatsRequest,
                                                          velanor::pb::Agent::TopSummaryStatsResponse, AppAgentState> {
public:
    using Response = velanor::pb::Agent::TopSummaryStatsResponse;

    TopSummaryStatsRequest(const AgentDelegate& agentDelegate, const std::shared_ptr<AppAgentState>& state);

    const std::string& name() const override;
    int receiver() const override;

protected:
    void onError(Session& session, int status) const override;
    void onSoftFailure(Session& session, const Response& response) const override;
    // Takes the controller's clock into the skew, then frees the slot.
    void onSuccess(AppAgentState& state, const Response& response) const override;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
