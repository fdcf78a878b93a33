#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include <google/protobuf/repeated_field.h>

#include "DTOProtocolBuffers.pb.h"

namespace vln {
namespace agent {

class AppAgentState;
class Logger;

namespace metrics {
class InfoPointMetrics;
class MetricContainer;
class MetricRegistry;
}  // namespace metrics

// One metric container per information point of the controller's latest configuration:
// containers of new ids are made, those of ids that left the configuration are deleted.
// Used only under the exclusive agent lock (configuration responses and the minute rollup),
// so it takes no lock of its own.
class InfoPointRegistry {
public:
    using InfoPointConfigs = google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::InfoPointGathererConfig>;

    explicit InfoPointRegistry(const AppAgentState& state);
    ~InfoPointRegistry();
    InfoPointRegistry(const InfoPointRegistry&) = delete;
    InfoPointRegistry& operator=(const InfoPointRegistry&) = delete;

    void collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const;
    std::size_t size() const { return infoPoints_.size(); }
    bool empty() const { return infoPoints_.empty(); }

    metrics::InfoPointMetrics& getOrCreateInfoPointMetrics(std::int64_t id);
    void deleteInfoPoint(std::int64_t id);
    void clear();
    // Applies the latest list; an id that stays keeps its container. The list is outside
    // input: ids beyond the first kMaxInfoPoints get no container.
    void onInfoPointConfigsUpdated(const InfoPointConfigs& configs);

    static constexpr std::size_t kMaxInfoPoints = 500;

private:
    Logger& logger_;
    metrics::MetricRegistry& metricRegistry_;
    std::unordered_map<std::int64_t, std::unique_ptr<metrics::InfoPointMetrics>> infoPoints_;
};

}  // namespace agent
}  // namespace vln
