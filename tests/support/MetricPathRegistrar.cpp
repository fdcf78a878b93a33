/*
 * Numbers metrics from the size of one shared map and later looks names and ids up in that map.
 * The mutex is held across a whole request, so requests that arrive together cannot be given the
 * same id.
 */
#include "tests/support/MetricPathRegistrar.h"

#include <utility>
#include <vector>

#include "AppAgentMetricRegistration.pb.h"
#include "tests/support/MetricRegistrationAnswer.h"

namespace vln {
namespace test {

namespace {

constexpr std::int64_t kFirstId = 1000;

}  // namespace

StandInResponse MetricPathRegistrar::registerMetrics(const RecordedRequest& request) {
    velanor::pb::Agent::MetricRegistrationRequest body;
    request.parseBody(body);
    std::vector<std::pair<std::string, std::int64_t>> accepted;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& metric : body.metricstoregister()) {
        // Entries are never erased, so the size is the next free offset: with two paths stored,
        // the third gets 1002.
        const std::int64_t id = kFirstId + static_cast<std::int64_t>(paths_.size());
        paths_[id] = metric.name();
        accepted.emplace_back(metric.name(), id);
    }
    return StandInResponse::protobuf(metricRegistrationAnswer(accepted));
}

std::string MetricPathRegistrar::pathOf(std::int64_t id) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = paths_.find(id);
    return found == paths_.end() ? std::string() : found->second;
}

// Scans in ascending id order, so a path registered twice yields its lower id.
std::int64_t MetricPathRegistrar::idOf(const std::string& path) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, registered] : paths_) {
        if (registered == path) {
            return id;
        }
    }
    return 0;
}

}  // namespace test
}  // namespace vln
