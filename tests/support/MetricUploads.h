#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/MetricRegistry.h"
#include "tests/support/MetricRegistrationAnswer.h"

namespace vln {
namespace test {

// One uploaded metric value.
struct UploadedMetric {
    std::int64_t sum;
    std::int64_t count;
    std::int64_t min;
    std::int64_t max;
    std::int64_t current;
};

inline bool operator==(const UploadedMetric& a, const UploadedMetric& b) {
    return a.sum == b.sum && a.count == b.count && a.min == b.min && a.max == b.max && a.current == b.current;
}

inline std::ostream& operator<<(std::ostream& out, const UploadedMetric& u) {
    return out << "{sum " << u.sum << " count " << u.count << " min " << u.min << " max " << u.max << " current "
               << u.current << "}";
}

// A sum metric sends its total as one observation.
inline UploadedMetric uploadedTotal(std::int64_t total) { return {total, 1, total, total, total}; }

// The controller's side of one metric registry: reads the pending paths, accepts them, and
// reads a container's upload back by the leaf of each metric path. Header-only, so that only
// the tests of the metric containers need the metric library.
class MetricUploads {
public:
    explicit MetricUploads(agent::metrics::MetricRegistry& registry) : registry_(registry) {}

    // The paths of the next registration request, sorted: the registry's order means nothing.
    std::vector<std::string> pendingPaths() const {
        velanor::pb::Agent::MetricRegistrationRequest body;
        registry_.registerMetrics(body);
        std::vector<std::string> paths;
        for (const auto& identifier : body.metricstoregister()) {
            paths.push_back(identifier.name());
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Accepts every pending path; remembers each id's leaf under the prefix.
    void acceptAll(const std::string& prefix) {
        velanor::pb::Agent::MetricRegistrationRequest body;
        registry_.registerMetrics(body);
        std::vector<std::pair<std::string, std::int64_t>> accepted;
        for (const auto& identifier : body.metricstoregister()) {
            accepted.emplace_back(identifier.name(), nextId_);
            leaves_[nextId_++] = identifier.name().substr(prefix.size());
        }
        registry_.onMetricsRegistered(metricRegistrationAnswer(accepted));
    }

    // One rollup of the container, by leaf.
    std::map<std::string, UploadedMetric> rollup(agent::metrics::MetricContainer& container) const {
        velanor::pb::Agent::MetricDataRequest request;
        container.onRollup(request);
        std::map<std::string, UploadedMetric> uploaded;
        for (const auto& element : request.data()) {
            const auto leaf = leaves_.find(element.metricid());
            EXPECT_NE(leaves_.end(), leaf) << element.metricid();
            if (leaf != leaves_.end()) {
                uploaded[leaf->second] = {element.sum(), element.count(), element.min(), element.max(),
                                          element.current()};
            }
        }
        return uploaded;
    }

private:
    agent::metrics::MetricRegistry& registry_;
    std::map<std::int64_t, std::string> leaves_;
    std::int64_t nextId_ = 100;
};

}  // namespace test
}  // namespace vln
