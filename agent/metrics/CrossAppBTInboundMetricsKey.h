#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/container_hash/hash.hpp>

namespace vln {
namespace agent {
namespace metrics {

// Names the metrics of calls into one transaction of this application from one transaction of
// a component of another application, through one exit type.
struct CrossAppBTInboundMetricsKey {
    std::int64_t upstreamAppId;
    std::string upstreamComponent;
    std::int64_t upstreamBtId;
    std::int64_t btId;
    std::string exitCallType;

    bool operator==(const CrossAppBTInboundMetricsKey& other) const {
        return upstreamAppId == other.upstreamAppId && upstreamComponent == other.upstreamComponent &&
               upstreamBtId == other.upstreamBtId && btId == other.btId && exitCallType == other.exitCallType;
    }
};

struct CrossAppBTInboundMetricsKeyHasher {
    std::size_t operator()(const CrossAppBTInboundMetricsKey& key) const {
        std::size_t seed = 0;
        boost::hash_combine(seed, key.upstreamAppId);
        boost::hash_combine(seed, key.upstreamComponent);
        boost::hash_combine(seed, key.upstreamBtId);
        boost::hash_combine(seed, key.btId);
        boost::hash_combine(seed, key.exitCallType);
        return seed;
    }
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
