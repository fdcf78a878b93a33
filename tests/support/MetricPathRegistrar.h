#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/ControllerStandIn.h"

namespace vln {
namespace test {

// A controller's metric registration that registers every path it is sent, numbering them from
// 1000 in the order they come, and remembers which path has which id. Answers come from the
// stand-in's threads while the test reads.
class MetricPathRegistrar {
public:
    // The successful answer to one metric registration request.
    StandInResponse registerMetrics(const RecordedRequest& request);
    // The path registered under the id; empty when there is none.
    std::string pathOf(std::int64_t id) const;
    // The id of the path; 0 while it has none.
    std::int64_t idOf(const std::string& path) const;

private:
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::string> paths_;
};

}  // namespace test
}  // namespace vln
