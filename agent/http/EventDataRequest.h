#pragma once

#include <memory>
#include <string>

#include "AppAgentEventData.pb.h"
#include "agent/core/AgentDelegate.h"
#include "agent/core/AgentState.h"
#include "agent/http/BaseProtobufRequest.h"

namespace vln {
namespace agent {
namespace http {

// Uploads the agent events. The body carries a copy of the event registry's whole pending
// queue; the queue is emptied only once the controller has acknowledged it, so a failed
// upload leaves its events to go again, with any newer ones, in the next request. Only one
// request of this kind is built at a time (the sender waits for the previous one), so the
// queue a success empties holds exactly the events that success acknowledged. Lives in the
// session's eventDataSlot; every completion but an abort empties that slot.
class EventDataRequest : public BaseProtobufRequest<velanor::pb::Agent::EventDataRequest,
                                                    velanor::pb::Agent::EventDataResponse, AgentState> {
public:
    using Response = velanor::pb::Agent::EventDataResponse;

    EventDataRequest(const AgentDelegate& agentDelegate, const std::shared_ptr<AgentState>& state);

    const std::string& name() const override;
    int receiver() const override;

protected:
    // A failed upload only frees the slot: its events stay queued for the next one.
    void onError(Session& session, int status) const override;
    void onSoftFailure(Session& session, const Response& response) const override;
    void onSuccess(AgentState& state, const Response& response) const override;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
