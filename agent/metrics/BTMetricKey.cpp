/*
 * Lets BTMetricKey serve as a key in hashed containers. Equality and hash must stay consistent:
 * whatever the hash mixes in has to take part in equality too, or equal keys could land in
 * different buckets.
 */
#include "agent/metrics/BTMetricKey.h"

#include <string>

#include <boost/functional/hash.hpp>

namespace vln {
namespace agent {

bool operator==(const BTMetricKey& lhs, const BTMetricKey& rhs) {
    // The scalars come first, so keys that differ there never walk their chains.
    return lhs.upstreamAppId == rhs.upstreamAppId && lhs.isContinuing == rhs.isContinuing &&
           lhs.isCrossApp == rhs.isCrossApp && lhs.isFederated == rhs.isFederated &&
           lhs.threadAddId == rhs.threadAddId && lhs.upstreamCallChain == rhs.upstreamCallChain;
}

bool operator!=(const BTMetricKey& lhs, const BTMetricKey& rhs) { return !(lhs == rhs); }

std::size_t BTMetricKeyHasher::operator()(const BTMetricKey& key) const {
    const boost::hash<std::string> text;
    std::size_t hash = key.upstreamCallChain.size();
    for (const UpstreamCallChainLink& link : key.upstreamCallChain) {
        // Xor ignores order, so the same links in another order hash alike and equality has to
        // separate them.
        hash ^= text(link.component) ^ text(link.destination) ^ text(link.exitCallType);
    }
    hash ^= static_cast<std::size_t>(key.isContinuing) ^ static_cast<std::size_t>(key.upstreamAppId) ^
            static_cast<std::size_t>(key.isCrossApp) ^ static_cast<std::size_t>(key.isFederated) ^
            static_cast<std::size_t>(key.threadAddId);
    return hash;
}

}  // namespace agent
}  // namespace vln
