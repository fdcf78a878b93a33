#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "AppAgentMetricRegistration.pb.h"

namespace vln {
namespace test {

// A successful answer to a metric registration request: an id for each accepted path, in the
// given order, then the refused paths.
velanor::pb::Agent::MetricRegistrationResponse metricRegistrationAnswer(
    const std::vector<std::pair<std::string, std::int64_t>>& accepted, const std::vector<std::string>& refused = {});

}  // namespace test
}  // namespace vln
