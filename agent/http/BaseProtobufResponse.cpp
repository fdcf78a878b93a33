/*
 * Defines the session lookups out of line, because the response template's header only
 * forward-declares AppAgentState and cannot look inside it.
 */
#include "agent/http/BaseProtobufResponse.h"

#include "agent/core/AppAgentState.h"
#include "agent/http/AppAgentControllerSession.h"

namespace vln {
namespace agent {
namespace http {

AgentControllerSession& sessionOf(AgentState& state) { return *state.session; }

AppAgentControllerSession& sessionOf(AppAgentState& state) { return state.appAgentSession(); }

}  // namespace http
}  // namespace agent
}  // namespace vln
