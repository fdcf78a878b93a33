#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index_container.hpp>

#include "AppAgentMetricRegistration.pb.h"
#include "Metrics.pb.h"
#include "agent/core/Logger.h"
#include "agent/metrics/MetricTypes.h"

namespace vln {
namespace agent {

class AgentState;
class MetricOverflowHandler;
class NodeProperty;

namespace metrics {

class Metric;
class MetricContainer;
class MetricDefinition;
class SimpleMetricContainer;

// Decides which metrics of one agent state may go to the controller, under the metric limit,
// and gives each the controller's id. A metric is queued (pending) until a registration answer
// accepts it (registered) or refuses it (its path blacklisted for the registry's life). The
// registry never owns a metric: a container forgets its metrics here before destroying them.
//
// The registry also owns the application's custom metrics, one container each, known to the
// application by an opaque handle.
//
// Thread safety: the registry's own mutex serialises every operation on the registration
// tables, because the first report of some containers registers while the agent lock is held
// only shared. The id and state of a metric are written only by onMetricsRegistered, which
// runs under the exclusive agent lock like the rollups that read them. The custom metric
// table is changed only under the exclusive agent lock (addMetric, removeMetric, destruction)
// and only read under the shared hold (reportMetric), so it needs no lock of its own; reports
// into one custom metric from several threads are serialised by that metric's own mutex.
class MetricRegistry {
public:
    // Registers the metric limit with the state's node properties and hands a new metric
    // overflow handler, for that state and limit, to the state's overflow reporter, which owns
    // it from then on.
    explicit MetricRegistry(const AgentState& state);
    MetricRegistry(const MetricRegistry&) = delete;
    MetricRegistry& operator=(const MetricRegistry&) = delete;
    ~MetricRegistry();

    Logger& logger() const { return logger_; }

    // True when the definition's metric is now queued for registration under the path; false
    // when the path is pending already, blacklisted, or the limit is reached.
    // The registry writes the metric's id and registration state, hence the mutable definition.
    bool registerMetric(MetricDefinition& definition, const std::string& path);
    // The same, keeping the path given rather than a copy of it.
    bool registerMetric(MetricDefinition& definition, std::shared_ptr<const std::string> path);
    // Appends every pending identifier; they stay pending until an answer or forgetMetric.
    void registerMetrics(velanor::pb::Agent::MetricRegistrationRequest& request) const;
    // Applies a successful answer: ids for accepted paths, the blacklist for refused ones.
    void onMetricsRegistered(const velanor::pb::Agent::MetricRegistrationResponse& response);
    void forgetMetric(Metric* metric);
    void forgetMetric(MetricDefinition& definition);

    // Creates a custom metric queued for registration under the path exactly as given, and
    // returns its handle; null when the registration was refused. A path that has a custom
    // metric already gets that metric's handle: one path is one metric at the controller. Handles never repeat within
    // the process, so a handle kept from a removed metric or an earlier registry stays invalid.
    // The metric keeps the path it is given, which the application's side may share.
    void* addMetric(const std::shared_ptr<const std::string>& path, MetricAggregatorType aggregator,
                    MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                    MetricHoleHandlingType holeHandling);
    // Takes the value whatever the metric's registration state; an unknown handle is logged.
    void reportMetric(const void* handle, std::int64_t value) const;
    void removeMetric(void* handle);
    // Appends every custom metric's container, valid until that metric is removed.
    void collectMetricContainers(std::list<MetricContainer*>& containers) const;

    // Whether pending plus registered metrics are at or above the current limit.
    bool atCapacity() const;
    // No registration request is needed while this is 0.
    std::size_t pendingMetricCount() const;

private:
    // A metric queued for registration: its path (a custom metric's is shared with the custom
    // metric table) and the rollups it registers with; the request names it by the path.
    struct PendingEntry {
        std::shared_ptr<const std::string> path;
        com::orrisant::ee::dto::pb::RawMetricIdentifier rollups;
        Metric* metric;

        const std::string& pathText() const { return *path; }
    };
    // One-to-one: a path has at most one entry, and so has a metric object.
    using PendingTable = boost::multi_index_container<
        PendingEntry,
        boost::multi_index::indexed_by<boost::multi_index::hashed_unique<boost::multi_index::const_mem_fun<
                                           PendingEntry, const std::string&, &PendingEntry::pathText>>,
                                       boost::multi_index::hashed_unique<
                                           boost::multi_index::member<PendingEntry, Metric*, &PendingEntry::metric>>>>;
    using PendingIterator = PendingTable::nth_index<0>::type::iterator;

    // The table holds the one long-lived reference to the container; a report takes a second
    // one while it runs.
    struct CustomMetric {
        CustomMetric(std::shared_ptr<const std::string> metricPath,
                     std::shared_ptr<SimpleMetricContainer> metricContainer);

        const std::shared_ptr<const std::string> path;
        const std::shared_ptr<SimpleMetricContainer> container;
        // The value update of a metric is plain arithmetic; each report must apply whole.
        mutable std::mutex reportMutex;
    };

    PendingIterator removeUnRegisteredMetric(PendingIterator position);
    // The handle of the custom metric under the path; null when there is none.
    void* findCustomMetric(const std::string& path) const;

    Logger& logger_;
    // Guards the three tables below.
    mutable std::mutex mutex_;
    std::unordered_set<std::string> blacklist_;
    PendingTable pending_;
    std::unordered_set<Metric*> registered_;
    // By handle; guarded by the agent lock, not by the mutex above.
    std::unordered_map<const void*, CustomMetric> customMetrics_;
    // Read at every check, so that a controller update applies to the next registration.
    const NodeProperty& metricLimit_;
    MetricOverflowHandler& overflowHandler_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
