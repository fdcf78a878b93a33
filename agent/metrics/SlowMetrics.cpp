/*
 * Counts slow, very slow and stalled calls in three separate metrics that register, roll up and
 * are forgotten together. The owner first hands over its prefix through registerUnder, which the
 * metric names are built from. Statuses then arrive singly or as counts gathered over a run of
 * requests, and both routes feed the same three definitions.
 */
#include "agent/metrics/SlowMetrics.h"

#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/RollupKinds.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kSlowCalls = "Number of Slow Calls";
const char* const kVerySlowCalls = "Number of Very Slow Calls";
const char* const kStallCount = "Stall Count";

}  // namespace

SlowMetrics::SlowMetrics(MetricRegistry& registry)
    : MetricContainer(registry),
      slowCalls_(callClassCountDefinition(registry.logger())),
      verySlowCalls_(callClassCountDefinition(registry.logger())),
      stallCount_(callClassCountDefinition(registry.logger())) {}

SlowMetrics::~SlowMetrics() { unRegisterIfRegistered(); }

// Needs prefix_ in place, since the full names are formed here.
void SlowMetrics::registerMetrics() {
    registerMetric(slowCalls_, prefix_ + kSlowCalls);
    registerMetric(verySlowCalls_, prefix_ + kVerySlowCalls);
    registerMetric(stallCount_, prefix_ + kStallCount);
}

void SlowMetrics::unRegisterMetrics() {
    forgetMetric(slowCalls_);
    forgetMetric(verySlowCalls_);
    forgetMetric(stallCount_);
}

void SlowMetrics::onRollup(velanor::pb::Agent::MetricDataRequest& request) {
    slowCalls_.rollupMetric(request);
    verySlowCalls_.rollupMetric(request);
    stallCount_.rollupMetric(request);
}

// The prefix is stored even when registration is not allowed or has already happened. In the
// latter case the metrics keep the names they were registered with, and the new prefix takes
// effect only after they are forgotten and registered again.
void SlowMetrics::registerUnder(const std::string& prefix) {
    prefix_ = prefix;
    if (!registered() && canRegisterMetrics()) {
        setRegistered(true);
        registerMetrics();
    }
}

void SlowMetrics::unRegisterIfRegistered() {
    if (registered()) {
        SlowMetrics::unRegisterMetrics();
        setRegistered(false);
    }
}

// Each status reaches one counter at most: a very slow call is not also counted as slow.
void SlowMetrics::reportRuntimeStatus(BusinessTransactionRuntime status) {
    switch (status) {
        case BusinessTransactionRuntime::SLOW:
            slowCalls_.report(1);
            break;
        case BusinessTransactionRuntime::VERY_SLOW:
            verySlowCalls_.report(1);
            break;
        case BusinessTransactionRuntime::STALL:
            stallCount_.report(1);
            break;
        case BusinessTransactionRuntime::NORMAL:
        default:
            break;
    }
}

// Each count is a sum of ones: one aggregated report gives the same total and number of reports.
void SlowMetrics::reportRuntimeStatuses(const RuntimeStatusCounts& counts) {
    // A status that did not occur makes no report at all. With 3 slow calls and no others, the
    // only report is the value 1 with a count of 3.
    if (counts.slow() != 0) {
        slowCalls_.aggregatedReport(1, counts.slow());
    }
    if (counts.verySlow() != 0) {
        verySlowCalls_.aggregatedReport(1, counts.verySlow());
    }
    if (counts.stalls() != 0) {
        stallCount_.aggregatedReport(1, counts.stalls());
    }
}

std::int64_t SlowMetrics::count() const {
    return slowCalls_.metric().count() + verySlowCalls_.metric().count() + stallCount_.metric().count();
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
