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

    // Start of the period being counted, on the local wall clock: the event registry adds
    // the controller skew to an event's time stamp when the event leaves its window, so a
    // skew-adjusted start would carry the skew twice.
    std::int64_t windowStart() const { return windowStart_; }
    void setWindowStart(std::int64_t millis) { windowStart_ = millis; }

    // The local time stamp moved onto the controller's clock, for event fields that the
    // event registry does not adjust.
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
