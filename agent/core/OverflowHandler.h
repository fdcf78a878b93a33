#pragma once

#include <cstdint>

#include "agent/core/Loggable.h"

namespace vln {
namespace agent {

class EventRegistry;
class NodePropertiesManager;

// What an overflow handler needs of the agent state it belongs to. The agent state
// implements it; tests give their own clock and skew.
class OverflowContext {
public:
    virtual ~OverflowContext() = default;

    virtual Logger& logger() const = 0;
    virtual EventRegistry& eventRegistry() const = 0;
    virtual NodePropertiesManager& nodePropertiesManager() const = 0;
    // The local wall clock in milliseconds since the epoch, not adjusted for the controller.
    virtual std::int64_t wallClockMillis() const = 0;
    // What the controller's clock is ahead of the local one, in milliseconds.
    virtual std::int64_t timeSkewMillis() const = 0;
};

// Counts what one registry refused at its limit and, once a minute, turns it into an agent
// event or log lines.
class OverflowHandler {
public:
    explicit OverflowHandler(const OverflowContext& context);
    OverflowHandler(const OverflowHandler&) = delete;
    OverflowHandler& operator=(const OverflowHandler&) = delete;
    virtual ~OverflowHandler();

    virtual void reportOverflow() = 0;

protected:
    const OverflowContext& context() const { return context_; }

    // Start of the period being counted, on the local wall clock: the event registry adds
    // the controller skew to an event's time stamp when the event leaves its window, so a
    // skew-adjusted start would carry the skew twice.
    std::int64_t windowStart() const { return windowStart_; }
    void setWindowStart(std::int64_t millis) { windowStart_ = millis; }

    // The local time stamp moved onto the controller's clock, for event fields that the
    // event registry does not adjust.
    std::int64_t toControllerTime(std::int64_t localMillis) const;

private:
    const OverflowContext& context_;
    std::int64_t windowStart_;
};

// A handler of the application agent, which logs through the agent state's logger.
class AppAgentOverflowHandler : public OverflowHandler, private Loggable {
public:
    explicit AppAgentOverflowHandler(const OverflowContext& context);
    ~AppAgentOverflowHandler() override;

protected:
    using Loggable::logger;
};

}  // namespace agent
}  // namespace vln
