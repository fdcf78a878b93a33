#pragma once

#include "agent/concurrency/RelaxedValue.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/OverflowHandler.h"

namespace vln {
namespace agent {

// Remembers that the metric registry refused a metric at its limit during the minute and
// reports it as one error event.
class MetricOverflowHandler : public OverflowHandler {
public:
    MetricOverflowHandler(const AgentState& state, const NodeProperty& limit);

    // Any thread that registers metrics.
    void notifyOverflow();
    // The flag is cleared even when the event is refused.
    void reportOverflow() override;

private:
    // Set by registering threads that may hold the agent lock only shared.
    RelaxedValue<bool> overflow_{false};
    const NodeProperty& limit_;
};

}  // namespace agent
}  // namespace vln
