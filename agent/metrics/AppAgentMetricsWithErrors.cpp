/*
 * Adds three per-minute error counters to the shared metrics and keeps them in step with those:
 * registering, forgetting and rolling up each run the base class first, then handle the three
 * counters. A public report takes the report mutex, gives the container its chance to register,
 * and only then records. The record methods take no lock themselves, so that a caller already
 * holding the mutex can use them.
 */
#include "agent/metrics/AppAgentMetricsWithErrors.h"

#include <mutex>
#include <string>

#include "agent/core/AgentState.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/RollupKinds.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kHttpErrorCodesPerMinute = "HTTP Error Codes per Minute";
const char* const kInfrastructureErrorsPerMinute = "Infrastructure Errors per Minute";
const char* const kErrorPageRedirectsPerMinute = "Error Page Redirects per Minute";

}  // namespace

// The state is kept by reference and read at each registration check, so it must outlive this
// container.
AppAgentMetricsWithErrors::AppAgentMetricsWithErrors(MetricRegistry& registry, const AgentState& state)
    : AppAgentMetrics(registry),
      state_(state),
      httpErrorCodesPerMinute_(perMinuteCountDefinition(registry.logger())),
      infrastructureErrorsPerMinute_(perMinuteCountDefinition(registry.logger())),
      errorPageRedirectsPerMinute_(perMinuteCountDefinition(registry.logger())) {}

AppAgentMetricsWithErrors::~AppAgentMetricsWithErrors() = default;

bool AppAgentMetricsWithErrors::canRegisterMetrics() const { return state_.enabled; }

void AppAgentMetricsWithErrors::registerMetrics() {
    AppAgentMetrics::registerMetrics();
    const std::string prefix = generateMetricNamePrefix();
    // The name is appended directly, so the prefix has to end with its own separator, as in
    // "BTM|Application Summary|HTTP Error Codes per Minute".
    registerMetric(httpErrorCodesPerMinute_, prefix + kHttpErrorCodesPerMinute);
    registerMetric(infrastructureErrorsPerMinute_, prefix + kInfrastructureErrorsPerMinute);
    registerMetric(errorPageRedirectsPerMinute_, prefix + kErrorPageRedirectsPerMinute);
}

void AppAgentMetricsWithErrors::unRegisterMetrics() {
    AppAgentMetrics::unRegisterMetrics();
    forgetMetric(httpErrorCodesPerMinute_);
    forgetMetric(infrastructureErrorsPerMinute_);
    forgetMetric(errorPageRedirectsPerMinute_);
}

void AppAgentMetricsWithErrors::rollupLocked(velanor::pb::Agent::MetricDataRequest& request) {
    AppAgentMetrics::rollupLocked(request);
    httpErrorCodesPerMinute_.rollupMetric(request);
    infrastructureErrorsPerMinute_.rollupMetric(request);
    errorPageRedirectsPerMinute_.rollupMetric(request);
}

void AppAgentMetricsWithErrors::reportHttpErrors(std::int64_t count) {
    // Taken before the registration and held until the count is in, because recordHttpErrors
    // expects the mutex to be held.
    const std::unique_lock<std::mutex> lock = lockReports();
    registerLazily();
    recordHttpErrors(count);
}

void AppAgentMetricsWithErrors::recordHttpErrors(std::int64_t count) { httpErrorCodesPerMinute_.report(count); }

void AppAgentMetricsWithErrors::recordHttpErrorRequests(std::int64_t requests) {
    // Three failed requests arrive as value 1 with a repeat count of 3, whereas
    // recordHttpErrors(3) makes one report of value 3.
    httpErrorCodesPerMinute_.aggregatedReport(1, requests);
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
