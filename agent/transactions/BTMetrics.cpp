/*
 * Keeps the metrics of one transaction for one key, which tells whether its calls continue a chain
 * and from where. The base class holds the call counts, slowMetrics_ the runtime statuses and
 * percentileMetrics_ the times for the percentiles. A report takes the report lock, registers
 * lazily and then records; registration puts the slow and percentile metrics under one path prefix
 * built from the transaction's id and the key. pathKey cuts a key down to what that prefix uses,
 * so that keys differing only in fields the path leaves out become equal. A new percentile
 * configuration swaps the percentile container under the same lock.
 */
#include "agent/transactions/BTMetrics.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "agent/core/AgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/metrics/MetricPathSegments.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/ThreadAddId.h"
#include "agent/transactions/BusinessTransaction.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

// The placeholders follow the order of the arguments in traceReport; boost::format throws by
// default when their number differs.
const char* const kReportLog =
    "BT Metric key AppId=%1%, continuing txn=%2%, cross app txn=%3%, federated txn=%4%, addId=%5% ART %6%";
const char* const kFractionalPercentile = "Loss of precision, only integer percentile values suppported";
const char* const kIgnoredPercentile = "Ignored percentile value %1$.0f(cannot exceed 100)";

// The largest fraction accepted without a warning: 95.0005 passes silently, 99.5 is logged and
// still used, rounded to 100.
constexpr double kPercentileFractionTolerance = 0.001;
constexpr double kMaxPercentile = 100.0;

// Every new container starts with the 95th percentile alone.
const std::vector<unsigned short> kDefaultPercentiles = {95};

// The configured percentiles in increasing order without repeats; a disabled configuration
// names none. NaN from the controller is ignored like any other value outside 0 to 100.
std::vector<unsigned short> configuredPercentiles(const com::orrisant::ee::dto::pb::PercentileConfiguration& config,
                                                  const Logger& logger) {
    std::vector<unsigned short> percentiles;
    if (!config.enabled()) {
        return percentiles;
    }
    for (const float configured : config.percentilevalues()) {
        const double value = configured;
        double whole = 0;
        if (std::abs(std::modf(value, &whole)) > kPercentileFractionTolerance) {
            VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << kFractionalPercentile;
        }
        const double rounded = std::round(value);
        // The range is tested after rounding, so 100.4 counts as 100 while 100.5 becomes 101 and
        // is dropped. The negated form matters for NaN: its comparisons are false, so it lands
        // here and does not reach the cast to an integer.
        if (!(rounded >= 0 && rounded <= kMaxPercentile)) {
            VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kIgnoredPercentile) % rounded;
            continue;
        }
        percentiles.push_back(static_cast<unsigned short>(rounded));
    }
    std::sort(percentiles.begin(), percentiles.end());
    // unique removes only neighbouring repeats, hence the sort before it: 99.5, 50 and 50 end up
    // as 50 and 100.
    percentiles.erase(std::unique(percentiles.begin(), percentiles.end()), percentiles.end());
    return percentiles;
}

double percentOfCalls(std::int64_t part, std::int64_t calls) {
    if (calls == 0) {
        return 0;
    }
    // Converted before dividing, as an integer division would cut the share to 0: 3 of 40 calls
    // give 7.5.
    return static_cast<double>(part) / static_cast<double>(calls) * 100;
}

}  // namespace

// The agent state must already hold its metric registry, which is dereferenced here.
BTMetrics::BTMetrics(const BusinessTransaction& transaction, const BTMetricKey& key)
    : AppAgentMetrics(*transaction.agentState().metricRegistry),
      state_(transaction.agentState()),
      transaction_(transaction),
      key_(key),
      slowMetrics_(registry()),
      percentileMetrics_(std::make_unique<PercentileMetrics>(registry(), kDefaultPercentiles)) {
    keepPendingRequests();
}

BTMetrics::~BTMetrics() {
    if (registered()) {
        // Done while slowMetrics_ and percentileMetrics_ still exist. The call is qualified
        // because a destructor does not dispatch to a derived class anyway.
        BTMetrics::unRegisterMetrics();
        setRegistered(false);
    }
}

// The fields kept are exactly those appendMetricNamePrefix writes; both follow the same cases.
BTMetricKey BTMetrics::pathKey(const BTMetricKey& key) {
    BTMetricKey reduced;
    reduced.threadAddId = key.threadAddId;
    if (!key.isContinuing) {
        return reduced;
    }
    if (key.isCrossApp || key.isFederated) {
        reduced.isContinuing = true;
        // The route from another application ends before the thread segment is written, so the
        // thread id must not tell two keys apart.
        reduced.threadAddId = kNoThreadAddId;
        if (key.upstreamCallChain.empty()) {
            // Without hops the route adds nothing to the path, so cross-app and federated keys
            // both collapse into this one form.
            reduced.isCrossApp = true;
            return reduced;
        }
        const UpstreamCallChainLink& last = key.upstreamCallChain.back();
        reduced.isCrossApp = key.isCrossApp;
        reduced.isFederated = !key.isCrossApp;
        reduced.upstreamAppId = key.isCrossApp ? key.upstreamAppId : -1;
        // The destination and the threads of the last hop are left out of the path. A federated
        // key drops the component as well, since its path takes the external ids from the
        // transaction.
        reduced.upstreamCallChain.push_back(
            {key.isCrossApp ? last.component : std::string(), std::string(), last.exitCallType, {}});
        return reduced;
    }
    // A chain of this application without hops leads to the plain path of the tier.
    if (!key.upstreamCallChain.empty()) {
        reduced.isContinuing = true;
        reduced.upstreamCallChain = key.upstreamCallChain;
    }
    return reduced;
}

// The path prefix starts with the transaction's id, so there is no path to register under before
// the id is known.
bool BTMetrics::canRegisterMetrics() const { return transaction_.hasBtId(); }

void BTMetrics::registerMetrics() {
    AppAgentMetrics::registerMetrics();
    const std::string prefix = generateMetricNamePrefix();
    slowMetrics_.registerUnder(prefix);
    percentileMetrics_->registerUnder(prefix);
}

// The container's own flag stays set: it registers only once in its life.
void BTMetrics::unRegisterMetrics() {
    AppAgentMetrics::unRegisterMetrics();
    slowMetrics_.unRegisterIfRegistered();
    percentileMetrics_->unRegisterIfRegistered();
}

void BTMetrics::rollupLocked(velanor::pb::Agent::MetricDataRequest& request) {
    AppAgentMetrics::rollupLocked(request);
    slowMetrics_.onRollup(request);
    percentileMetrics_->onRollup(request);
}

bool BTMetrics::tracing() const {
    return logger().shouldLog(AGENT_CHANNEL, DEFAULT_LOG_COMPONENT_NAME, LogLevel::TRACE);
}

// The key is constant, so the trace line needs no lock.
void BTMetrics::traceReport(std::int64_t timeMillis) const {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kReportLog) % key_.upstreamAppId %
                                                             (key_.isContinuing ? 1 : 0) % (key_.isCrossApp ? 1 : 0) %
                                                             (key_.isFederated ? 1 : 0) % key_.threadAddId % timeMillis;
}

// A transaction's metrics count no HTTP errors.
void BTMetrics::recordRequestDetailsLocked(const RequestReport* reports, std::size_t count,
                                           const RequestCounts& counts) {
    // Only reports of kind REQUEST carry a time for the percentiles. The statuses arrive already
    // counted, so they are added once after the loop, even when there are no reports.
    for (const RequestReport* report = reports; report != reports + count; ++report) {
        if (report->kind == RequestReport::Kind::REQUEST) {
            percentileMetrics_->report(report->timeMillis);
        }
    }
    slowMetrics_.reportRuntimeStatuses(counts.statuses);
}

void BTMetrics::reportCall(std::int64_t timeMillis) {
    // Traced before the lock is taken, so that formatting the line does not hold up other reports.
    traceReport(timeMillis);
    const std::unique_lock<std::mutex> lock = lockReports();
    registerLazily();
    recordCall(timeMillis);
    percentileMetrics_->report(timeMillis);
}

void BTMetrics::reportCalls(std::int64_t timeMillis, std::int64_t count) {
    const std::unique_lock<std::mutex> lock = lockReports();
    registerLazily();
    recordCalls(timeMillis, count);
    percentileMetrics_->aggregatedReport(timeMillis, count);
}

void BTMetrics::reportRuntimeStatus(BusinessTransactionRuntime status) {
    const std::unique_lock<std::mutex> lock = lockReports();
    registerLazily();
    // Counts the status alone, not a call, so it raises the slow count without changing the number
    // of calls that slowCallPercent divides by.
    slowMetrics_.reportRuntimeStatus(status);
}

void BTMetrics::onBTRegistered() { registerIfAllowed(); }

double BTMetrics::slowCallPercent() const {
    const std::unique_lock<std::mutex> lock = lockReports();
    // Both numbers are read in one hold of the lock, so no report can fall between them and skew
    // the share.
    return percentOfCalls(slowMetrics_.count(), callsPerMinLocked());
}

double BTMetrics::errorCallPercent() const {
    const std::unique_lock<std::mutex> lock = lockReports();
    return percentOfCalls(errorsPerMinLocked(), callsPerMinLocked());
}

// The replaced container forgets its metrics before the new one registers the same paths.
void BTMetrics::updatePercentileConfig(const com::orrisant::ee::dto::pb::PercentileConfiguration& config) {
    // Built before locking, so that reading the configuration and logging its warnings do not
    // block reports.
    auto replacement = std::make_unique<PercentileMetrics>(registry(), configuredPercentiles(config, logger()));
    const std::unique_lock<std::mutex> lock = lockReports();
    percentileMetrics_ = std::move(replacement);
    // A container not registered yet needs nothing here: registerMetrics will put the replacement
    // under its prefix.
    if (registered()) {
        percentileMetrics_->registerUnder(generateMetricNamePrefix());
    }
}

// Numbers go through std::to_string so that a grouping locale of the host cannot alter paths.
void BTMetrics::appendMetricNamePrefix(std::ostringstream& out) const {
    // A call that does not continue a chain, for transaction 7 on component 3 with thread id 2,
    // gives the transaction prefix with 7, the component segment with 3 and the thread segment
    // with 2. A change to the fields used here needs the same change in pathKey.
    out << kTransactionPrefix << std::to_string(transaction_.btId());
    if (!key_.isContinuing) {
        out << kComponentSegment << std::to_string(state_.agentIdentity->componentId);
    } else if (key_.isCrossApp || key_.isFederated) {
        appendCrossAppRoute(out);
        return;
    } else {
        appendCallChainRoute(out);
    }
    if (key_.threadAddId != kNoThreadAddId) {
        out << kThreadSegment << std::to_string(key_.threadAddId);
    }
}

// Only the last hop, from the other application, counts; an empty chain adds nothing.
void BTMetrics::appendCrossAppRoute(std::ostringstream& out) const {
    if (key_.upstreamCallChain.empty()) {
        return;
    }
    const UpstreamCallChainLink& last = key_.upstreamCallChain.back();
    out << kComponentSegment << std::to_string(state_.agentIdentity->componentId) << kExitCallSegment
        << last.exitCallType;
    // Cross-app wins when both flags are set, as it does in pathKey.
    if (key_.isCrossApp) {
        out << kFromAppSegment << std::to_string(key_.upstreamAppId) << kFromSegment << last.component;
    } else {
        out << kFromFederatedAppSegment << std::to_string(transaction_.externalApplicationId())
            << kFromFederatedComponentSegment << std::to_string(transaction_.externalComponentId());
    }
}

// Every hop in order; this tier closes the chain unless a hop without an exit call has
// already named where the call ran.
void BTMetrics::appendCallChainRoute(std::ostringstream& out) const {
    bool linkWithoutExitCall = false;
    for (const UpstreamCallChainLink& link : key_.upstreamCallChain) {
        out << kComponentSegment << link.component;
        for (const std::int64_t threadAddId : link.threadAddIds) {
            out << kThreadSegment << std::to_string(threadAddId);
        }
        // A type or a destination alone is enough to make this an exit call. A hop from component
        // 5 with type HTTP to 8, arriving at tier 9, gives component 5, exit call HTTP to 8, then
        // component 9. If the hop has neither, the path stops at component 5 and its threads.
        if (!link.destination.empty() || !link.exitCallType.empty()) {
            out << kExitCallSegment << link.exitCallType << kToSegment << link.destination;
        } else {
            linkWithoutExitCall = true;
        }
    }
    if (!linkWithoutExitCall) {
        out << kComponentSegment << std::to_string(state_.agentIdentity->componentId);
    }
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
