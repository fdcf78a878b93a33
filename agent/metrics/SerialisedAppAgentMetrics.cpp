/*
 * Puts one mutex around the inherited reporting, so a report and the registration it may trigger
 * finish before another thread's report begins. Each override locks, then calls the base version
 * by name. The mutex is not recursive: code running under it must not call another locking method
 * of the same container.
 */
#include "agent/metrics/SerialisedAppAgentMetrics.h"

namespace vln {
namespace agent {
namespace metrics {

SerialisedAppAgentMetrics::SerialisedAppAgentMetrics(MetricRegistry& registry) : AppAgentMetrics(registry) {}

SerialisedAppAgentMetrics::~SerialisedAppAgentMetrics() {
    if (registered()) {
        AppAgentMetrics::unRegisterMetrics();
        setRegistered(false);
    }
}

void SerialisedAppAgentMetrics::reportCall(std::int64_t timeMillis) {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    AppAgentMetrics::reportCall(timeMillis);
}

void SerialisedAppAgentMetrics::reportCalls(std::int64_t timeMillis, std::int64_t count) {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    AppAgentMetrics::reportCalls(timeMillis, count);
}

void SerialisedAppAgentMetrics::reportErrors(std::int64_t count) {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    AppAgentMetrics::reportErrors(count);
}

void SerialisedAppAgentMetrics::registerIfAllowed() {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    registerLazily();
}

// The unqualified call lets a derived class's unRegisterMetrics run, under the mutex, whereas the
// destructor names the base version because derived parts are already gone.
void SerialisedAppAgentMetrics::unRegisterIfRegistered() {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    if (registered()) {
        unRegisterMetrics();
        setRegistered(false);
    }
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
