#pragma once

#include "agent/core/AgentState.h"

namespace vln {
namespace agent {
namespace http {

// The base agent state's members of the floors above the core, all of them at or below this
// one: a base state is built with these.
class AgentStateParts final : public AgentState::Parts {
public:
    Owned<AgentControllerSession> session(Logger& logger, const Clock& clock) const override;
    const ControllerClock& controllerClock(const AgentControllerSession& session) const override;
    Owned<metrics::MetricRegistry> metricRegistry(const AgentState& state) const override;
    Owned<ConnectionBackoffHelper> connectionBackoffHelper() const override;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
