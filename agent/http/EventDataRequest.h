#pragma once

#include <memory>
#include <string>

#include "AppAgentEventData.pb.h"
#include "agent/core/AgentDelegate.h"
#include "agent/http/BaseProtobufRequest.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestSlot.h"

namespace vln {
namespace agent {
namespace http {

// Uploads the agent events. The body carries a copy of the event registry's whole pending
// queue; the queue is emptied only once the controller has acknowledged it, so a failed
// upload leaves its events to go again, with any newer ones, in the next request. Only one
// request of this kind is built at a time (the sender waits for the previous one), so the
// queue a success empties holds exactly the events that success acknowledged. Lives in the
// session's eventDataSlot; every completion but an abort empties that slot.
//
// State is the base agent state. Besides what the protobuf completion needs of it, it
// provides:
//   state.logger            the agent's Logger;
//   state.agentIdentity     pointer-like owner of the identity, with the nodeId;
//   state.eventRegistry     pointer-like owner of the state's EventRegistry;
//   state.enabled           whether the controller has switched the agent on.
// The session has the instanceId, accountKey, eventDataSlot, the clock skew and
// updateTimeSkew(response, delegate).
template <class State>
class EventDataRequest : public BaseProtobufRequest<velanor::pb::Agent::EventDataRequest,
                                                    velanor::pb::Agent::EventDataResponse, State> {
    using Base = BaseProtobufRequest<velanor::pb::Agent::EventDataRequest, velanor::pb::Agent::EventDataResponse,
                                     State>;

public:
    using Response = velanor::pb::Agent::EventDataResponse;
    using typename Base::Session;

    EventDataRequest(AgentDelegate const& agentDelegate, std::shared_ptr<State> const& state)
        : Base(state->logger, agentDelegate, state, kEventDataKind.method,
               kEventDataKind.path(state->session->instanceId)) {
        this->request.set_accountkey(state->session->accountKey);
        this->request.set_nodeid(state->agentIdentity->nodeId);
        // The events carry their own, already skew-adjusted, time stamps: the body has none.
        state->eventRegistry->reportEvents(*this->request.mutable_events(), state->enabled,
                                           state->session->timeSkew());
        this->logRequest();
    }

    std::string const& name() const override { return name_; }
    int receiver() const override { return kEventDataKind.receiver; }

protected:
    // A failed upload only frees the slot: its events stay queued for the next one.
    void onError(Session& session, int) const override { RequestReset reset(session.eventDataSlot); }
    void onSoftFailure(Session& session, Response const&) const override { RequestReset reset(session.eventDataSlot); }
    void onSuccess(State& state, Response const& response) const override {
        RequestReset reset(state.session->eventDataSlot);
        state.session->updateTimeSkew(response, this->agentDelegate());
        state.eventRegistry->onEventsReported();
    }

private:
    inline static const std::string name_ = kEventDataKind.name;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
