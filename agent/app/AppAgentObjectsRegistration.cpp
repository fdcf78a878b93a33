/*
 * Sends the controller a registration request for newly found objects, at most one at a time. The
 * checks run from the upload gate through the pending request to the question whether there is
 * anything to register, and the first that fails ends the call. The request shares ownership of
 * the agent state, so the state lives at least as long as the request.
 */
#include <memory>

#include "agent/app/AppAgent.h"
#include "agent/core/AppAgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/ObjectsRegistrationRequest.h"
#include "agent/http/RequestSlot.h"
#include "agent/http/SlotSending.h"

namespace vln {
namespace agent {

namespace {

const char* const kObjectsSubject = "object registration";
const char* const kObjectsNotEnabled = "Attempting to register objects without an initial config update";
const char* const kObjectsPending = "Skipping object registration request as a previous request is still pending";
const char* const kNoNewObjects = "Skipping object registration request as no new objects were defined";
const char* const kSchedulingObjects = "Scheduling new object registration request";

}  // namespace

void AppAgent::registerObjects(AgentLockExclusive) const {
    const std::shared_ptr<AppAgentState> state = appAgentState();
    if (!mayUpload(*state, kObjectsSubject, kObjectsNotEnabled)) {
        return;
    }
    http::RequestSlot& slot = state->appAgentSession().objectsRegistrationSlot;
    if (slot.inFlight()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kObjectsPending;
        return;
    }
    // Asked after the slot check, so that a request still pending is reported as a warning even
    // when nothing new has turned up.
    if (!state->isObjectRegistrationRequestNeeded()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kNoNewObjects;
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kSchedulingObjects;
    http::sendInSlot(slot, std::make_shared<http::ObjectsRegistrationRequest>(appAgentDelegate(), state),
                     httpDelegate());
}

}  // namespace agent
}  // namespace vln
