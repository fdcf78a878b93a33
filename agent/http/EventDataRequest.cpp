/*
 * Turns the registry's pending events into a protobuf upload at construction and settles the
 * outcome in three completion handlers. Each handler starts with a RequestReset on the session's
 * eventDataSlot; only the success handler goes on to the time skew and tells the registry that its
 * events arrived.
 */
#include "agent/http/EventDataRequest.h"

#include "agent/core/EventRegistry.h"
#include "agent/http/AgentControllerSession.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestSlot.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const std::string kEventDataName = kEventDataKind.name;
}

EventDataRequest::EventDataRequest(const AgentDelegate& agentDelegate, const std::shared_ptr<AgentState>& state)
    : BaseProtobufRequest(agentDelegate, state, kEventDataKind.method,
                          kEventDataKind.path(state->session->instanceId)) {
    // The session and the agent identity are used unchecked, so both must be set before a request
    // is built.
    request.set_accountkey(state->session->accountKey);
    request.set_nodeid(state->agentIdentity->nodeId);
    // The events carry their own, already skew-adjusted, time stamps: the body has none.
    state->eventRegistry->reportEvents(*request.mutable_events());
    // Comes last, once the key, the node id and the events are in the body.
    logRequest();
}

const std::string& EventDataRequest::name() const { return kEventDataName; }

int EventDataRequest::receiver() const { return kEventDataKind.receiver; }

void EventDataRequest::onError(Session& session, int) const { RequestReset reset(session.eventDataSlot); }

void EventDataRequest::onSoftFailure(Session& session, const Response&) const {
    RequestReset reset(session.eventDataSlot);
}

void EventDataRequest::onSuccess(AgentState& state, const Response& response) const {
    // A named object lasts until the handler returns; an unnamed one would be gone before the
    // registry is told.
    RequestReset reset(state.session->eventDataSlot);
    state.session->updateTimeSkew(response, agentDelegate());
    state.eventRegistry->onEventsReported();
}

}  // namespace http
}  // namespace agent
}  // namespace vln
