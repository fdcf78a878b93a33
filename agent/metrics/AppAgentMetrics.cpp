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

// Only the three shared metrics are left to forget here: a subclass with metrics of its own
// has forgotten everything and cleared the flag in its own destructor.
AppAgentMetrics::~AppAgentMetrics() {
    if (registered()) {
        AppAgentMetrics::unRegisterMetrics();
        setRegistered(false);
    }
}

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
    const std::lock_guard<std::mutex> lock(reportMutex_);
    rollupLocked(request);
}

void AppAgentMetrics::rollupLocked(velanor::pb::Agent::MetricDataRequest& request) {
    callsPerMinute_.rollupMetric(request);
    errorsPerMinute_.rollupMetric(request);
    averageResponseTime_.rollupMetric(request);
}

void AppAgentMetrics::reportCall(std::int64_t timeMillis) {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    registerLazily();
    recordCall(timeMillis);
}

void AppAgentMetrics::reportCalls(std::int64_t timeMillis, std::int64_t count) {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    registerLazily();
    recordCalls(timeMillis, count);
}

void AppAgentMetrics::reportErrors(std::int64_t count) {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    registerLazily();
    recordErrors(count);
}

std::int64_t AppAgentMetrics::callsPerMin() const {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    return callsPerMinLocked();
}

std::int64_t AppAgentMetrics::errorsPerMin() const {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    return errorsPerMinLocked();
}

bool AppAgentMetrics::empty() const {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    return callsPerMinute_.metric().empty() && errorsPerMinute_.metric().empty() &&
           averageResponseTime_.metric().empty();
}

void AppAgentMetrics::registerIfAllowed() {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    registerLazily();
}

void AppAgentMetrics::unRegisterIfRegistered() {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    if (registered()) {
        unRegisterMetrics();
        setRegistered(false);
    }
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

void AppAgentMetrics::recordCall(std::int64_t timeMillis) {
    callsPerMinute_.report(1);
    averageResponseTime_.report(timeMillis);
}

void AppAgentMetrics::recordCalls(std::int64_t timeMillis, std::int64_t count) {
    callsPerMinute_.aggregatedReport(count, 1);
    averageResponseTime_.aggregatedReport(timeMillis, count);
}

void AppAgentMetrics::recordErrors(std::int64_t count) { errorsPerMinute_.report(count); }

std::int64_t AppAgentMetrics::callsPerMinLocked() const { return totalOf(callsPerMinute_); }

std::int64_t AppAgentMetrics::errorsPerMinLocked() const { return totalOf(errorsPerMinute_); }

}  // namespace metrics
}  // namespace agent
}  // namespace vln
