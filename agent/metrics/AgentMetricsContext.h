#pragma once

#include <cstdint>

namespace vln {
namespace agent {
namespace metrics {

// What the application and tier containers read of their agent state, each time they need
// it: whether metrics may be registered now, and the tier id that tier paths carry.
class AgentMetricsContext {
public:
    virtual ~AgentMetricsContext() = default;

    // False until the first successful configuration exchange and while the controller has
    // the agent disabled.
    virtual bool canRegisterMetrics() const = 0;
    // The controller-assigned tier id; -1 until assigned.
    virtual std::int64_t componentId() const = 0;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
