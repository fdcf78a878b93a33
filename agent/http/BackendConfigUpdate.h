#pragma once

#include <cstdint>
#include <vector>

#include "agent/core/Loggable.h"

namespace velanor {
namespace pb {
namespace Agent {
class AgentConfigResponse;
}  // namespace Agent
}  // namespace pb
}  // namespace velanor

namespace vln {
namespace agent {

class AppAgentState;

namespace http {

// Applies the backend part of an accepted configuration response to the agent state that
// asked for it, in this order: backends registered but not resolved, the resolutions (records,
// cross-application and federated resolutions, or component ids paired with the ids the
// request asked about), deletions, and the federation friends.
class BackendConfigUpdate : private Loggable {
public:
    // backendIdsSent: the registered but unresolved backends the request asked about, in order.
    BackendConfigUpdate(AppAgentState& state, const std::vector<std::int64_t>& backendIdsSent);

    void apply(const velanor::pb::Agent::AgentConfigResponse& response);

private:
    using Response = velanor::pb::Agent::AgentConfigResponse;

    void updateResolvedBackends(const Response& response);
    void updateFederationConfig(const Response& response);

    AppAgentState& state_;
    const std::vector<std::int64_t>& backendIdsSent_;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
