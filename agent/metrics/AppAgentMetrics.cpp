#include "agent/metrics/AppAgentMetrics.h"

#include <cstdint>

#include "agent/concurrency/SpinLock.h"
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
    const std::unique_lock<std::mutex> lock = lockReports();
    rollupLocked(request);
}

void AppAgentMetrics::rollupLocked(velanor::pb::Agent::MetricDataRequest& request) {
    callsPerMinute_.rollupMetric(request);
    errorsPerMinute_.rollupMetric(request);
    averageResponseTime_.rollupMetric(request);
}

void AppAgentMetrics::reportCall(std::int64_t timeMillis) {
    RequestReport call{};
    call.timeMillis = timeMillis;
    call.kind = RequestReport::Kind::CALL;
    report(call);
}

// Batches are rare: they are recorded at once.
void AppAgentMetrics::reportCalls(std::int64_t timeMillis, std::int64_t count) {
    const std::unique_lock<std::mutex> lock = lockReports();
    registerLazily();
    recordCalls(timeMillis, count);
}

void AppAgentMetrics::reportErrors(std::int64_t count) {
    if (count == 1) {
        RequestReport error{};
        error.kind = RequestReport::Kind::ERROR;
        report(error);
        return;
    }
    const std::unique_lock<std::mutex> lock = lockReports();
    registerLazily();
    recordErrors(count);
}

void AppAgentMetrics::keepPendingRequests() {
    ownedPending_ = std::make_unique<PendingRequests>();
    pending_.store(ownedPending_.get());
}

void AppAgentMetrics::reportWithoutRoom(const RequestReport& report) {
    const bool mayRegister = !registered() && canRegisterMetrics();
    PendingRequests* const pending = pending_.load();
    // A container about to register does so at once, so that its registration goes out with
    // the next registration request, as that of a first report always did.
    if (pending == nullptr || mayRegister) {
        std::unique_lock<std::mutex> lock(reportMutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            lock.lock();
            if (!ownedPending_) {
                keepPendingRequests();
            }
        }
        takePendingLocked();
        if (mayRegister) {
            registerOnce();
        }
        recordReportsLocked(&report, 1);
        return;
    }
    // A full stripe is emptied by its own thread, or by a reader that takes every stripe: rather
    // than queue behind the thread that holds the mutex, wait for room in the stripe or a free
    // mutex. The others' stripes stay with their threads: emptying them would move their lines
    // to this thread's cache and back at their next report. A run is recorded in well under a
    // microsecond, so the wait spins a little before it yields: each yield is a system call.
    for (std::uint64_t attempt = 0;; ++attempt) {
        if (pending->add(report)) {
            return;
        }
        std::unique_lock<std::mutex> lock(reportMutex_, std::try_to_lock);
        if (lock.owns_lock()) {
            pending->takeOwnWith(report, [this](const RequestReport* reports, std::size_t count) {
                recordReportsLocked(reports, count);
            });
            return;
        }
        SpinLock::backOff(attempt);
    }
}

std::unique_lock<std::mutex> AppAgentMetrics::lockReports() const {
    std::unique_lock<std::mutex> lock(reportMutex_);
    // The pending requests belong to the minute already; recording them changes nothing a
    // reader of the container could tell apart from having recorded them at once.
    const_cast<AppAgentMetrics*>(this)->takePendingLocked();
    return lock;
}

void AppAgentMetrics::takePendingLocked() {
    if (ownedPending_) {
        ownedPending_->takeAll(
            [this](const RequestReport* reports, std::size_t count) { recordReportsLocked(reports, count); });
    }
}

// Calls and errors are sums of ones, so the run's ones are added as one aggregated report each:
// the same total and the same number of reports. The response times go in as the run of
// values they are, which leaves the average metric as reporting them in order would.
void AppAgentMetrics::recordReportsLocked(const RequestReport* reports, std::size_t count) {
    ReportedValues times;
    std::int64_t errors = 0;
    RequestCounts requests;
    for (const RequestReport* report = reports; report != reports + count; ++report) {
        if (report->kind == RequestReport::Kind::ERROR) {
            ++errors;
            continue;
        }
        times.add(report->timeMillis);
        if (report->kind == RequestReport::Kind::REQUEST) {
            errors += report->error ? 1 : 0;
            requests.statuses.add(report->status);
            requests.httpErrors += report->httpError ? 1 : 0;
        }
    }
    if (times.count != 0) {
        callsPerMinute_.aggregatedReport(1, times.count);
        averageResponseTime_.reportValues(times);
    }
    if (errors != 0) {
        errorsPerMinute_.aggregatedReport(1, errors);
    }
    recordRequestDetailsLocked(reports, count, requests);
}

void AppAgentMetrics::recordRequestDetailsLocked(const RequestReport*, std::size_t, const RequestCounts&) {}

std::int64_t AppAgentMetrics::callsPerMin() const {
    const std::unique_lock<std::mutex> lock = lockReports();
    return callsPerMinLocked();
}

std::int64_t AppAgentMetrics::errorsPerMin() const {
    const std::unique_lock<std::mutex> lock = lockReports();
    return errorsPerMinLocked();
}

bool AppAgentMetrics::empty() const {
    const std::unique_lock<std::mutex> lock = lockReports();
    return callsPerMinute_.metric().empty() && errorsPerMinute_.metric().empty() &&
           averageResponseTime_.metric().empty();
}

void AppAgentMetrics::registerIfAllowed() {
    const std::unique_lock<std::mutex> lock = lockReports();
    registerLazily();
}

void AppAgentMetrics::unRegisterIfRegistered() {
    const std::unique_lock<std::mutex> lock = lockReports();
    if (registered()) {
        unRegisterMetrics();
        setRegistered(false);
    }
}

void AppAgentMetrics::retire() {
    const std::unique_lock<std::mutex> lock = lockReports();
    unRegisterMetrics();
    setRegistered(true);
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
        registerOnce();
    }
}

void AppAgentMetrics::registerOnce() {
    if (!registered()) {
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
