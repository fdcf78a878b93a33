#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "AppAgentMetricData.pb.h"
#include "agent/concurrency/Published.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/MetricDefinition.h"
#include "agent/metrics/PendingRequests.h"
#include "agent/metrics/SlowMetrics.h"

namespace vln {
namespace agent {
namespace metrics {

// Calls, errors and average response time under one metric path prefix: the metrics that
// every named transaction, tier, backend, exit-call and information-point container shares.
// The container registers on its first report that canRegisterMetrics() allows, and only
// then: a metric the registry refuses is not offered again. Reports made while registration
// is not allowed are still recorded and discarded at the rollup.
//
// Thread safety: transactions and exit calls end on many application threads at once (under
// the shared agent lock), so every report, with the lazy registration it may trigger, every
// read of the minute's counts, the registration notices and the rollup hold the container's
// report mutex. Subclasses keep their own metrics under the same mutex. Lock order: a
// container's mutex, then the mutexes of the containers it owns, then the metric registry's.
// The summaries every finished request reports into (application, tier, transaction) leave
// their reports pending without the mutex from the start (see PendingRequests); any other
// container does so once a reporting thread found its mutex held, since many containers are
// reported into by one thread at a time and the stripes take several kilobytes. Whatever takes
// the mutex takes the pending reports over first, through lockReports.
//
// Destroying it forgets the three shared metrics when still registered; a subclass with
// metrics of its own forgets them all in its own destructor first.
class AppAgentMetrics : public MetricContainer {
public:
    explicit AppAgentMetrics(MetricRegistry& registry);
    ~AppAgentMetrics() override;

    // Called with the report mutex held, or from a destructor.
    void registerMetrics() override;
    void unRegisterMetrics() override;
    // Takes the report mutex and rolls up through rollupLocked.
    void onRollup(velanor::pb::Agent::MetricDataRequest& request) final;

    // One finished call that took timeMillis.
    virtual void reportCall(std::int64_t timeMillis);
    // count finished calls that each took timeMillis, counted as one report.
    virtual void reportCalls(std::int64_t timeMillis, std::int64_t count);
    virtual void reportErrors(std::int64_t count);
    // One finished request, with at most one error and one HTTP error.
    // Inline and not virtual: every finished request reports into three containers, and the call
    // into each cost a quarter of its store.
    void reportRequest(std::int64_t timeMillis, BusinessTransactionRuntime status, bool error, bool httpError) {
        report(RequestReport{timeMillis, status, error, httpError, RequestReport::Kind::REQUEST});
    }

    // Calls and errors counted since the last rollup; an aggregated report adds all its calls.
    std::int64_t callsPerMin() const;
    std::int64_t errorsPerMin() const;
    // True when none of the three metrics holds data this minute.
    bool empty() const;

    // Registers the container once, when not registered yet and registration is allowed.
    void registerIfAllowed();
    // Forgets the metrics when registered, after which they may register again.
    void unRegisterIfRegistered();
    // Forgets the metrics and never registers them again: the owner's id has passed to another
    // owner, whose containers register the same paths. Reports still land here, unsent.
    void retire();

    // The prefix of every metric path of the container: the prefix proper, "|", then the
    // exit-call category piece.
    std::string generateMetricNamePrefix() const;

protected:
    virtual void appendMetricNamePrefix(std::ostringstream& out) const = 0;
    // Writes nothing: only exit-call and backend containers have a category.
    virtual void appendExitCallCategory(std::ostringstream& out) const;

    // Rolls every metric of the container into the upload; called with the report mutex held.
    virtual void rollupLocked(velanor::pb::Agent::MetricDataRequest& request);

    // The report mutex guards every metric and flag of the container.
    std::mutex& reportMutex() const { return reportMutex_; }
    // The report mutex, held, once the pending requests are recorded.
    std::unique_lock<std::mutex> lockReports() const;
    // Lets reports be left pending from now on; called by the constructor of a summary, or
    // with the report mutex held.
    void keepPendingRequests();
    // The following are called with the report mutex held.
    // Registers the whole container once, the first time registration is allowed.
    void registerLazily();
    // Registers the whole container unless it is registered.
    void registerOnce();
    // The statuses and HTTP errors of a run's requests, counted in the pass that records the
    // run's calls and errors.
    struct RequestCounts {
        RuntimeStatusCounts statuses;
        std::int64_t httpErrors = 0;
    };
    // What a run of reports adds beyond calls, errors and response times: only its requests add
    // anything, counted or, for what needs each request, from the run itself; nothing here.
    virtual void recordRequestDetailsLocked(const RequestReport* reports, std::size_t count,
                                            const RequestCounts& counts);
    void recordCall(std::int64_t timeMillis);
    void recordCalls(std::int64_t timeMillis, std::int64_t count);
    void recordErrors(std::int64_t count);
    // These two with the report mutex held.
    std::int64_t callsPerMinLocked() const;
    std::int64_t errorsPerMinLocked() const;

private:
    // Leaves the report in the thread's stripe, or records it under the mutex.
    // Inline: every finished request reports into three containers, and a call that may also
    // record a run needs a frame for the run, which cost a third of each report.
    void report(const RequestReport& report) {
        PendingRequests* const pending = pending_.load();
        if (pending != nullptr && (registered() || !canRegisterMetrics()) && pending->add(report)) {
            return;
        }
        reportWithoutRoom(report);
    }
    // The rest of report: the container about to register, one whose threads never met, or a
    // full stripe.
    void reportWithoutRoom(const RequestReport& report);
    // Records a run of reports as the separate reports of their calls, statuses and errors
    // would, each metric's reports in the run's order.
    // With the report mutex held, as takePendingLocked.
    void recordReportsLocked(const RequestReport* reports, std::size_t count);
    void takePendingLocked();

    // The same stripes as ownedPending_, for reporting threads that do not hold the mutex.
    Published<PendingRequests*> pending_;
    // On a line of its own: every thread that records a run writes it, and every report reads
    // the members before it (the container's flags and logger, the stripes' address), which
    // would otherwise leave the reporting threads' caches with each lock.
    // Guards the container's metrics, its first registration, its rollup and the making of its
    // pending-report stripes; whoever takes it records the reports pending in them first.
    alignas(64) mutable std::mutex reportMutex_;
    // Null until threads met on the container (summaries: made at once); set once, under the
    // mutex, and kept for the container's life.
    alignas(64) std::unique_ptr<PendingRequests> ownedPending_;
    MetricDefinition callsPerMinute_;
    MetricDefinition errorsPerMinute_;
    MetricDefinition averageResponseTime_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
