#pragma once

#include <cstdint>

#include "agent/core/Loggable.h"

namespace vln {
namespace agent {

class AgentState;

// Counts what one registry refused at its limit and, once a minute, turns it into an agent
// event or log lines.
class OverflowHandler {
public:
    explicit OverflowHandler(const AgentState& state);
    OverflowHandler(const OverflowHandler&) = delete;
    OverflowHandler& operator=(const OverflowHandler&) = delete;
    virtual ~OverflowHandler();

    virtual void reportOverflow() = 0;

protected:
    const AgentState& state() const { return state_; }

    // Start of the period being counted, on the controller's clock as it was when the period
    // began: the skew known at the period's end may follow a step of the local clock.
    std::int64_t windowStart() const { return windowStart_; }
    // Starts the next period at the local time stamp given.
    void setWindowStart(std::int64_t localMillis) { windowStart_ = toControllerTime(localMillis); }

    // The local time stamp moved onto the controller's clock with the skew known now.
    std::int64_t toControllerTime(std::int64_t localMillis) const;

private:
    const AgentState& state_;
    std::int64_t windowStart_;
};

// A handler of the application agent, which logs through the agent state's logger.
class AppAgentOverflowHandler : public OverflowHandler, private Loggable {
public:
    explicit AppAgentOverflowHandler(const AgentState& state);
    ~AppAgentOverflowHandler() override;

protected:
    using Loggable::logger;
};

}  // namespace agent
}  // namespace vln
