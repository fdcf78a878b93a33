/*
 * Takes metrics through registration with the controller and keeps the application's custom
 * metrics by handle. A metric waits in the pending set under its path, goes into the registration
 * requests built meanwhile, and leaves on the response: an accepted one gets its id and joins the
 * registered set, a refused one has its path blacklisted. One mutex guards these three sets, while
 * the custom metric map is used outside it. The sets hold plain pointers, so a metric must be
 * forgotten here before it is destroyed.
 */
#include "agent/metrics/MetricRegistry.h"

#include <cstdint>
#include <string>
#include <utility>

#include <boost/format.hpp>

#include "agent/concurrency/RelaxedCounter.h"
#include "agent/core/AgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/MetricOverflowHandler.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/OverflowReporter.h"
#include "agent/metrics/Metric.h"
#include "agent/metrics/MetricDefinition.h"
#include "agent/metrics/SimpleMetricContainer.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

using com::orrisant::ee::dto::pb::RawMetricIdentifier;

const std::string kMetricLimitProperty = "velanor.agent.metricLimits";
constexpr std::uint64_t kDefaultMetricLimit = 5000;
// Zero is within the range and stops all registration, since even two empty sets already reach
// that limit.
constexpr NodePropertyRange kMetricLimitRange{0, 100000};

const char* const kReRegister = "Attempting to re-register metric %1%(%2%, %3%)";
const char* const kWillBeRegistered = "Metric %1% (%2%) will be registered in next metric registration update";
const char* const kLimitReached = "Metric %1% will not be registered as metric limit %2% reached";
const char* const kScheduling = "scheduling registration for metric ";
const char* const kRegistered = "registered metric %1% with id %2% (%3%)";
const char* const kBlacklisted = "blacklisted metric ";
const char* const kRemovingUnregistered = "Removing unregistered metric ";

const char* const kAddingMetric =
    "Adding metric %1% with aggregator: %2%, time rollup: %3%, cluster rollup: %4%, hole handling: %5%";
const char* const kSuccessfullyCreated = "Successfully created metric %1% with internal id %2%";
const char* const kUnableToRegister =
    "Unable to register metric %1%, attempting to report data to this metric will result in further warning messages";
const char* const kReportingValue = "Reporting metric value %1% to metric %2%";
const char* const kInvalidMetric = "Attempted to report data to an invalid metric with id ";
const char* const kNonexistentMetric = "Attempting to delete nonexistent metric ";
const char* const kExistingMetric = "Metric %1% exists already with internal id %2%";

// Value names of the rollup enumerations, indexed by value.
const char* const MetricAggregatorTypes[] = {
    "AVERAGE", "ADVANCED_AVERAGE", "SUM", "OBSERVATION", "OBSERVATION_FOREVERINCREASING", "PERCENTILE"};
const char* const MetricTimeRollupTypes[] = {"AVERAGE", "SUM", "CURRENT"};
const char* const MetricClusterRollupTypes[] = {"INDIVIDUAL", "COLLECTIVE"};
const char* const MetricHoleHandlingTypes[] = {"RATE_COUNTER", "REGULAR_COUNTER"};

// The application's rollup values reach the registry unchecked; one without a name shows as
// its number.
template <typename Enum, std::size_t N>
std::string nameOf(Enum value, const char* const (&names)[N]) {
    // The sign is tested before the cast to an unsigned type. With the three time rollup names, 2
    // gives CURRENT, while 3 and -1 give the texts 3 and -1.
    const int index = static_cast<int>(value);
    return index >= 0 && static_cast<std::size_t>(index) < N ? names[index] : std::to_string(index);
}

// Custom metric handles are process-wide serial numbers rather than addresses: the application
// keeps its handles across a re-registration, and a freed metric's address soon comes back
// for a new one, which would take the old handle's reports.
RelaxedCounter<std::uintptr_t> customMetricHandles;

// The result is a number in the form of a pointer: it serves as a map key and in log lines and
// must not be dereferenced.
void* nextCustomMetricHandle() { return reinterpret_cast<void*>(customMetricHandles.increment()); }

// Metrics are printed by address, in the stream's pointer notation.
const void* address(const Metric* metric) { return metric; }

}  // namespace

// The overflow handler is given metricLimit_, so that member has to be declared before it: members
// are initialised in declaration order, whatever the order of this list.
MetricRegistry::MetricRegistry(const AgentState& state)
    : logger_(state.logger),
      metricLimit_(state.nodePropertiesManager->registerNodeProperty(kMetricLimitProperty, kDefaultMetricLimit,
                                                                     kMetricLimitRange)),
      overflowHandler_(state.overflowReporter->registerOverflowHandler<MetricOverflowHandler>(state, metricLimit_)) {}

// The loop reads the names of the pending metrics, so they must still exist; that is why the
// custom containers, which own some of them, are released only afterwards. They go while the
// registry's other members are still alive, because a container refers back to its registry.
MetricRegistry::~MetricRegistry() {
    for (auto position = pending_.begin(); position != pending_.end();) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << kRemovingUnregistered << position->metric->name();
        position = removeUnRegisteredMetric(position);
    }
    customMetrics_.clear();
}

// Copies the path into a shared string that the pending entry can keep. addMetric calls the other
// overload directly, so that its pending entry and its custom metric share one string.
bool MetricRegistry::registerMetric(MetricDefinition& definition, const std::string& path) {
    return registerMetric(definition, std::make_shared<const std::string>(path));
}

bool MetricRegistry::registerMetric(MetricDefinition& definition, std::shared_ptr<const std::string> sharedPath) {
    const std::string& path = *sharedPath;
    // Prepared before the lock is taken, since this reads only the definition and none of the
    // shared sets.
    RawMetricIdentifier rollups;
    definition.populateMetricIdentifier(rollups);
    Metric* const metric = &definition.metric();

    std::lock_guard<std::mutex> lock(mutex_);
    const auto pending = pending_.find(path);
    // The metric that waits first keeps the path. Only pending paths are compared: registered_
    // holds metrics, not paths, so a path accepted earlier can be queued again for a new metric.
    if (pending != pending_.end()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kReRegister) % path % address(pending->metric) % address(metric);
        return false;
    }
    if (blacklist_.count(path) != 0) {
        return false;
    }
    const std::uint64_t limit = metricLimit_.value();
    // Pending and registered metrics count together. With a limit of 5000, 4990 registered and 9
    // pending leave room for one more; the next is refused. The limit is read on each call, and
    // lowering it removes nothing that is already held.
    if (pending_.size() + registered_.size() >= limit) {
        overflowHandler_.notifyOverflow();
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kLimitReached) % path % limit;
        return false;
    }
    // Logged before the insertion because path refers to the string that sharedPath keeps alive.
    // Once sharedPath has been moved into an entry, which may be dropped, path must not be read.
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kWillBeRegistered) % path % address(metric);
    // A metric already pending under another path keeps that entry; this one is dropped.
    pending_.insert(PendingEntry{std::move(sharedPath), std::move(rollups), metric});
    // Also true when the insertion was dropped because the metric already waits under another
    // path.
    return true;
}

void MetricRegistry::registerMetrics(velanor::pb::Agent::MetricRegistrationRequest& request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entries stay pending after being written; only a response or a removal takes them out. A
    // request built before the response arrives therefore names the same metrics again.
    for (const PendingEntry& entry : pending_) {
        RawMetricIdentifier& identifier = *request.add_metricstoregister();
        // The assignment replaces the whole message, so the name has to be set after it.
        identifier = entry.rollups;
        identifier.set_name(*entry.path);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kScheduling << *entry.path;
    }
}

void MetricRegistry::onMetricsRegistered(const velanor::pb::Agent::MetricRegistrationResponse& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& accepted : response.registeredmetrics()) {
        const auto pending = pending_.find(accepted.name());
        // A metric forgotten between request and response is no longer pending; skipping its name
        // keeps the id from being written to a metric that may be gone.
        if (pending == pending_.end()) {
            continue;
        }
        Metric* const metric = pending->metric;
        metric->setId(accepted.id());
        metric->setRegistrationState(MetricRegistrationState::REGISTERED);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kRegistered) % accepted.name() % accepted.id() % address(metric);
        // Both steps happen under one lock, so the sum checked against the limit never shows the
        // metric missing or counted twice. The removal invalidates the iterator and comes last.
        registered_.insert(metric);
        removeUnRegisteredMetric(pending);
    }
    for (const std::string& path : response.invalidmetrics()) {
        // Blacklisted even when nothing waits under the path any more, so a later registration of
        // it is turned down at once.
        blacklist_.insert(path);
        const auto pending = pending_.find(path);
        if (pending == pending_.end()) {
            continue;
        }
        pending->metric->setRegistrationState(MetricRegistrationState::INVALID);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kBlacklisted << path;
        removeUnRegisteredMetric(pending);
    }
}

void MetricRegistry::forgetMetric(Metric* metric) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The second index finds the entry by metric address, without reading the metric. The position
    // is then projected to the path index, whose iterators removeUnRegisteredMetric takes. A
    // metric in neither set is ignored, and the blacklist stays as it is.
    auto& byMetric = pending_.get<1>();
    const auto pending = byMetric.find(metric);
    if (pending != byMetric.end()) {
        removeUnRegisteredMetric(pending_.project<0>(pending));
        return;
    }
    registered_.erase(metric);
}

void MetricRegistry::forgetMetric(MetricDefinition& definition) { forgetMetric(&definition.metric()); }

MetricRegistry::CustomMetric::CustomMetric(std::shared_ptr<const std::string> metricPath,
                                           std::shared_ptr<SimpleMetricContainer> metricContainer)
    : path(std::move(metricPath)), container(std::move(metricContainer)) {}

void* MetricRegistry::addMetric(const std::shared_ptr<const std::string>& sharedPath, MetricAggregatorType aggregator,
                                MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                                MetricHoleHandlingType holeHandling) {
    const std::string& path = *sharedPath;
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kAddingMetric) % path % nameOf(aggregator, MetricAggregatorTypes) %
               nameOf(timeRollup, MetricTimeRollupTypes) % nameOf(clusterRollup, MetricClusterRollupTypes) %
               nameOf(holeHandling, MetricHoleHandlingTypes);
    // A second container would take the path's reports away from the handle given out first.
    if (void* const existing = findCustomMetric(path)) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kExistingMetric) % path % existing;
        return existing;
    }
    auto container =
        std::make_shared<SimpleMetricContainer>(timeRollup, clusterRollup, holeHandling, aggregator, *this);
    // A refused registration leaves no pending entry, so the new container can simply be released
    // on return; the caller gets null in place of a handle.
    if (!registerMetric(container->definition(), sharedPath)) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kUnableToRegister) % path;
        return nullptr;
    }
    void* const handle = nextCustomMetricHandle();
    // Taken before the container pointer is moved away. The reference stays good afterwards, as
    // the map entry then keeps the container and its metric alive.
    const Metric& metric = container->definition().metric();
    // Built in place, because a CustomMetric holds a mutex and so can be neither copied nor moved.
    customMetrics_.try_emplace(handle, sharedPath, std::move(container));
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSuccessfullyCreated) % metric.name() % handle;
    return handle;
}

void MetricRegistry::reportMetric(const void* handle, std::int64_t value) const {
    const auto found = customMetrics_.find(handle);
    if (found == customMetrics_.end()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << kInvalidMetric << handle;
        return;
    }
    const std::shared_ptr<SimpleMetricContainer> container = found->second.container;
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kReportingValue) % value % handle;
    // The lock belongs to this one metric, so reports to different custom metrics do not wait for
    // each other or for a registration in progress.
    std::lock_guard<std::mutex> lock(found->second.reportMutex);
    container->report(value);
}

void MetricRegistry::removeMetric(void* handle) {
    const auto found = customMetrics_.find(handle);
    if (found == customMetrics_.end()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::ERROR) << kNonexistentMetric << handle;
        return;
    }
    // Forgotten first, while the entry still keeps the container alive. Erasing first could free
    // the metric and leave its address in the pending or registered set.
    forgetMetric(found->second.container->definition());
    customMetrics_.erase(found);
}

// Hands out plain pointers without sharing ownership, so the list must not be used after one of
// these metrics is removed.
void MetricRegistry::collectMetricContainers(std::list<MetricContainer*>& containers) const {
    for (const auto& entry : customMetrics_) {
        containers.push_back(entry.second.container.get());
    }
}

// The answer can be outdated as soon as the lock is released, so registerMetric checks the limit
// again itself. Must not be called with mutex_ held, as a std::mutex cannot be locked twice by one
// thread.
bool MetricRegistry::atCapacity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size() + registered_.size() >= metricLimit_.value();
}

std::size_t MetricRegistry::pendingMetricCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

// Returns the position after the erased one, by which the destructor's loop advances. It takes no
// lock: the other callers already hold mutex_.
MetricRegistry::PendingIterator MetricRegistry::removeUnRegisteredMetric(PendingIterator position) {
    return pending_.erase(position);
}

void* MetricRegistry::findCustomMetric(const std::string& path) const {
    // The map is keyed by handle, so finding a path means comparing the text of the entries one by
    // one. The cost grows with the number of custom metrics and falls on addMetric, not on
    // reports.
    for (const auto& entry : customMetrics_) {
        if (*entry.second.path == path) {
            // Keys are stored as pointers to const, which lets reportMetric look up a const
            // handle; the cast restores the type addMetric returns.
            return const_cast<void*>(entry.first);
        }
    }
    return nullptr;
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
