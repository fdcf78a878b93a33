#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vln {
namespace agent {

// One hop of the call chain that led to this tier, as the correlation header described it.
// Transaction and exit-call metric paths spell the chain out hop by hop.
struct UpstreamCallChainLink {
    std::string component;
    std::string destination;
    std::string exitCallType;
    std::vector<std::int64_t> threadAddIds;
};

inline bool operator==(const UpstreamCallChainLink& lhs, const UpstreamCallChainLink& rhs) {
    return lhs.component == rhs.component && lhs.destination == rhs.destination &&
           lhs.exitCallType == rhs.exitCallType && lhs.threadAddIds == rhs.threadAddIds;
}

inline bool operator!=(const UpstreamCallChainLink& lhs, const UpstreamCallChainLink& rhs) { return !(lhs == rhs); }

}  // namespace agent
}  // namespace vln
