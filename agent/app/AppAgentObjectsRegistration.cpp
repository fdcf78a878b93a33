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

constexpr char kObjectsSubject[] = "object registration";
constexpr char kObjectsNotEnabled[] = "Attempting to register objects without an initial config update";
constexpr char kObjectsPending[] = "Skipping object registration request as a previous request is still pending";
constexpr char kNoNewObjects[] = "Skipping object registration request as no new objects were defined";
constexpr char kSchedulingObjects[] = "Scheduling new object registration request";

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
