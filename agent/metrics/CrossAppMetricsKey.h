#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/container_hash/hash.hpp>

namespace vln {
namespace agent {
namespace metrics {

// Names the cross-application metrics of one other application and one exit point name.
struct CrossAppMetricsKey {
    std::int64_t otherAppId;
    std::string exitPointName;

    bool operator==(const CrossAppMetricsKey& other) const {
        return otherAppId == other.otherAppId && exitPointName == other.exitPointName;
    }
};

struct CrossAppMetricsKeyHasher {
    std::size_t operator()(const CrossAppMetricsKey& key) const {
        std::size_t seed = 0;
        boost::hash_combine(seed, key.otherAppId);
        boost::hash_combine(seed, boost::hash<std::string>()(key.exitPointName));
        return seed;
    }
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
