#pragma once

#include <cstddef>

#include "agent/metrics/AppAgentMetricsWithErrors.h"
#include "agent/metrics/BusinessTransactionRuntime.h"
#include "agent/metrics/SlowMetrics.h"

namespace vln {
namespace agent {
namespace metrics {

// The application and tier summaries: the shared metrics and error kinds plus slow-call
// counts under the same prefix, all registered together. Every finished transaction reports
// into them, so they are the containers most contended by application threads.
class AppAgentMetricsWithSlowCalls : public AppAgentMetricsWithErrors {
public:
    AppAgentMetricsWithSlowCalls(MetricRegistry& registry, const AgentState& state);
    // Forgets its metrics when registered.
    ~AppAgentMetricsWithSlowCalls() override;

    void registerMetrics() override;
    void unRegisterMetrics() override;

    // Registers the container when it may, even for a NORMAL status, which counts nothing.
    void reportRuntimeStatus(BusinessTransactionRuntime status);

protected:
    void rollupLocked(velanor::pb::Agent::MetricDataRequest& request) override;
    void recordRequestDetailsLocked(const RequestReport* reports, std::size_t count,
                                    const RequestCounts& counts) override;

private:
    // Guarded by the report mutex.
    SlowMetrics slowMetrics_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
