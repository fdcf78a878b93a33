/*
 * Joins slow-call counts to the shared and error metrics so that all of them register, roll up and
 * disappear together. A status reported alone takes the report mutex and may register the
 * container first; a batch of requests arrives already counted and goes straight into the
 * slow-call and HTTP error counters.
 */
#include "agent/metrics/AppAgentMetricsWithSlowCalls.h"

#include <mutex>

namespace vln {
namespace agent {
namespace metrics {

AppAgentMetricsWithSlowCalls::AppAgentMetricsWithSlowCalls(MetricRegistry& registry, const AgentState& state)
    : AppAgentMetricsWithErrors(registry, state), slowMetrics_(registry) {
    keepPendingRequests();
}

AppAgentMetricsWithSlowCalls::~AppAgentMetricsWithSlowCalls() {
    // Done here because slowMetrics_ still exists: once this body ends, a virtual call from a base
    // destructor no longer reaches this class's override. Clearing the flag records that nothing
    // is left to forget.
    if (registered()) {
        AppAgentMetricsWithSlowCalls::unRegisterMetrics();
        setRegistered(false);
    }
}

void AppAgentMetricsWithSlowCalls::registerMetrics() {
    AppAgentMetricsWithErrors::registerMetrics();
    slowMetrics_.registerUnder(generateMetricNamePrefix());
}

void AppAgentMetricsWithSlowCalls::unRegisterMetrics() {
    AppAgentMetricsWithErrors::unRegisterMetrics();
    slowMetrics_.unRegisterIfRegistered();
}

void AppAgentMetricsWithSlowCalls::rollupLocked(velanor::pb::Agent::MetricDataRequest& request) {
    AppAgentMetricsWithErrors::rollupLocked(request);
    slowMetrics_.onRollup(request);
}

void AppAgentMetricsWithSlowCalls::reportRuntimeStatus(BusinessTransactionRuntime status) {
    const std::unique_lock<std::mutex> lock = lockReports();
    registerLazily();
    slowMetrics_.reportRuntimeStatus(status);
}

void AppAgentMetricsWithSlowCalls::recordRequestDetailsLocked(const RequestReport*, std::size_t,
                                                              const RequestCounts& counts) {
    slowMetrics_.reportRuntimeStatuses(counts.statuses);
    // A batch without errors makes no report at all, rather than a report of zero repeats.
    if (counts.httpErrors != 0) {
        recordHttpErrorRequests(counts.httpErrors);
    }
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
