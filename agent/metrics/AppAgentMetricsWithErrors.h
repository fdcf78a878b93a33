#pragma once

#include <cstdint>

#include "agent/metrics/AppAgentMetrics.h"

namespace vln {
namespace agent {

class AgentState;

namespace metrics {

// The shared metrics plus HTTP error codes, infrastructure errors and error page redirects,
// registered only while the agent state allows registration. Nothing reports the last two,
// so they are registered and, always empty, never sent.
class AppAgentMetricsWithErrors : public AppAgentMetrics {
public:
    AppAgentMetricsWithErrors(MetricRegistry& registry, const AgentState& state);
    ~AppAgentMetricsWithErrors() override;

    bool canRegisterMetrics() const override;
    void registerMetrics() override;
    void unRegisterMetrics() override;

    void reportHttpErrors(std::int64_t count);

protected:
    // With the report mutex held.
    void recordHttpErrors(std::int64_t count);
    // One HTTP error for each of this many requests, as that many reports of one.
    void recordHttpErrorRequests(std::int64_t requests);
    void rollupLocked(velanor::pb::Agent::MetricDataRequest& request) override;

    const AgentState& state() const { return state_; }

private:
    const AgentState& state_;
    MetricDefinition httpErrorCodesPerMinute_;
    MetricDefinition infrastructureErrorsPerMinute_;
    MetricDefinition errorPageRedirectsPerMinute_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
