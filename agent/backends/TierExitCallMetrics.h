#pragma once

#include <cstdint>
#include <sstream>

#include "agent/metrics/AppAgentMetrics.h"
#include "agent/metrics/ExitCallCustomMetricCategory.h"
#include "agent/metrics/ThreadAddId.h"

namespace vln {
namespace agent {

class AgentState;
class Backend;

namespace metrics {

// Calls from this tier (or from one asynchronous hop of it) to one backend, in one exit-call
// category. Registers only while the agent is enabled and the backend has its id and is valid.
class TierExitCallMetrics : public AppAgentMetrics {
public:
    TierExitCallMetrics(MetricRegistry& registry, const AgentState& state, ExitCallCustomMetricCategory category,
                        const Backend& backend, std::int64_t threadAddId);

    bool canRegisterMetrics() const override;

protected:
    void appendMetricNamePrefix(std::ostringstream& out) const override;
    void appendExitCallCategory(std::ostringstream& out) const override;

private:
    const AgentState& state_;
    const ExitCallCustomMetricCategory category_;
    const Backend& backend_;
    const std::int64_t threadAddId_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
