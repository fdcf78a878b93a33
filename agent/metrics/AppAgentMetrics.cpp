#include "agent/metrics/AppAgentMetrics.h"

#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/RollupKinds.h"
#include "agent/metrics/SumMetric.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kCallsPerMinute = "Calls per Minute";
const char* const kErrorsPerMinute = "Errors per Minute";
const char* const kAverageResponseTime = "Average Response Time (ms)";
const char* const kPrefixSeparator = "|";

// The minute's total of a per-minute count, which is always a sum metric.
std::int64_t totalOf(const MetricDefinition& perMinuteCount) {
    return static_cast<const SumMetric&>(perMinuteCount.metric()).total();
}

}  // namespace

AppAgentMetrics::AppAgentMetrics(MetricRegistry& registry)
    : MetricContainer(registry),
      callsPerMinute_(perMinuteCountDefinition(registry.logger())),
      errorsPerMinute_(perMinuteCountDefinition(registry.logger())),
      averageResponseTime_(responseTimeDefinition(registry.logger())) {}

AppAgentMetrics::~AppAgentMetrics() = default;

void AppAgentMetrics::registerMetrics() {
    const std::string prefix = generateMetricNamePrefix();
    registerMetric(callsPerMinute_, prefix + kCallsPerMinute);
    registerMetric(errorsPerMinute_, prefix + kErrorsPerMinute);
    registerMetric(averageResponseTime_, prefix + kAverageResponseTime);
}

void AppAgentMetrics::unRegisterMetrics() {
    forgetMetric(callsPerMinute_);
    forgetMetric(errorsPerMinute_);
    forgetMetric(averageResponseTime_);
}

void AppAgentMetrics::onRollup(velanor::pb::Agent::MetricDataRequest& request) {
    callsPerMinute_.rollupMetric(request);
    errorsPerMinute_.rollupMetric(request);
    averageResponseTime_.rollupMetric(request);
}

void AppAgentMetrics::reportCall(std::int64_t timeMillis) {
    registerLazily();
    callsPerMinute_.report(1);
    averageResponseTime_.report(timeMillis);
}

void AppAgentMetrics::reportCalls(std::int64_t timeMillis, std::int64_t count) {
    registerLazily();
    callsPerMinute_.aggregatedReport(count, 1);
    averageResponseTime_.aggregatedReport(timeMillis, count);
}

void AppAgentMetrics::reportErrors(std::int64_t count) {
    registerLazily();
    errorsPerMinute_.report(count);
}

std::int64_t AppAgentMetrics::callsPerMin() const { return totalOf(callsPerMinute_); }

std::int64_t AppAgentMetrics::errorsPerMin() const { return totalOf(errorsPerMinute_); }

bool AppAgentMetrics::empty() const {
    return callsPerMinute_.metric().empty() && errorsPerMinute_.metric().empty() &&
           averageResponseTime_.metric().empty();
}

std::string AppAgentMetrics::generateMetricNamePrefix() const {
    std::ostringstream out;
    appendMetricNamePrefix(out);
    out << kPrefixSeparator;
    appendExitCallCategory(out);
    return out.str();
}

void AppAgentMetrics::appendExitCallCategory(std::ostringstream&) const {}

void AppAgentMetrics::registerLazily() {
    if (!registered() && canRegisterMetrics()) {
        setRegistered(true);
        registerMetrics();
    }
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
