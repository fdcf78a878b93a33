#pragma once

#include <cstdint>

namespace vln {
namespace agent {

// The core's calls back into the layer that hosts it.
class AgentDelegate {
public:
    // The controller clock skew, in milliseconds, moved by more than one second.
    virtual void timeSkewChanged(std::int64_t skew) const = 0;
    // The first configuration exchange of a registration succeeded, or the controller
    // enabled the agent again.
    virtual void agentInitialized() const = 0;
    // A call-graph sample is wanted now.
    virtual void performCallGraphSampling() const = 0;
    // The agent has just switched to a new state.
    virtual void reset() const = 0;
    // The controller disabled the agent.
    virtual void agentDisabled() const = 0;
    virtual ~AgentDelegate() = default;
};

}  // namespace agent
}  // namespace vln
