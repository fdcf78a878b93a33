#pragma once

#include <memory>
#include <string>

#include "AppAgentSnapshotData.pb.h"
#include "agent/core/AgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/http/BaseProtobufRequest.h"

namespace vln {
namespace agent {
namespace http {

// Uploads the transaction and process snapshots queued in the state's snapshot manager.
// Building the request takes them out of the manager, the most recent first; a failed upload
// loses them, and the next one sends what has been queued since. Lives in the session's
// snapshotDataSlot; every completion but an abort empties that slot.
class SnapshotDataRequest : public BaseProtobufRequest<velanor::pb::Agent::SnapshotDataRequest,
                                                       velanor::pb::Agent::SnapshotDataResponse, AppAgentState> {
public:
    using Response = velanor::pb::Agent::SnapshotDataResponse;

    SnapshotDataRequest(const AgentDelegate& agentDelegate, const std::shared_ptr<AppAgentState>& state);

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
