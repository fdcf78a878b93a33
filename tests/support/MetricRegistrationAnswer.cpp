/*
 * Builds the protobuf answer by copying both lists in order, marking it successful even when paths
 * were refused.
 */
#include "tests/support/MetricRegistrationAnswer.h"

namespace vln {
namespace test {

velanor::pb::Agent::MetricRegistrationResponse metricRegistrationAnswer(
    const std::vector<std::pair<std::string, std::int64_t>>& accepted, const std::vector<std::string>& refused) {
    velanor::pb::Agent::MetricRegistrationResponse response;
    response.set_issuccess(true);
    for (const auto& [path, id] : accepted) {
        auto* element = response.add_registeredmetrics();
        element->set_name(path);
        element->set_id(id);
    }
    // A refused path travels as a bare name in a list of its own, without an id.
    for (const std::string& path : refused) {
        response.add_invalidmetrics(path);
    }
    return response;
}

}  // namespace test
}  // namespace vln
