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

}  // namespace agent
}  // namespace vln
