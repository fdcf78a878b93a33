#pragma once

#include <cstdint>

#include "agent/metrics/AgentMetricsContext.h"
#include "agent/metrics/AppAgentMetrics.h"

namespace vln {
namespace agent {
namespace metrics {

// The shared metrics plus HTTP error codes, infrastructure errors and error page redirects,
// registered only while the agent state allows registration. Nothing reports the last two,
// so they are registered and, always empty, never sent.
class AppAgentMetricsWithErrors : public AppAgentMetrics {
public:
    AppAgentMetricsWithErrors(MetricRegistry& registry, const AgentMetricsContext& context);
    ~AppAgentMetricsWithErrors() override;

    bool canRegisterMetrics() const override;
    void registerMetrics() override;
    void unRegisterMetrics() override;
    void onRollup(velanor::pb::Agent::MetricDataRequest& request) override;

    void reportHttpErrors(std::int64_t count);

protected:
    const AgentMetricsContext& context() const { return context_; }

private:
    const AgentMetricsContext& context_;
    MetricDefinition httpErrorCodesPerMinute_;
    MetricDefinition infrastructureErrorsPerMinute_;
    MetricDefinition errorPageRedirectsPerMinute_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
