#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/metrics/ThreadAddId.h"
#include "agent/metrics/UpstreamCallChainLink.h"

namespace vln {
namespace agent {

// How a call reached its transaction on this tier: each distinct way has metrics of its own.
struct BTMetricKey {
    // -1 for the transaction's plain metrics.
    std::int64_t upstreamAppId = -1;
    // The call continues an upstream call chain of this account.
    bool isContinuing = false;
    // The upstream caller is another application.
    bool isCrossApp = false;
    // The upstream caller is a federated application.
    bool isFederated = false;
    std::vector<UpstreamCallChainLink> upstreamCallChain;
    // The asynchronous hop the call ran on; kNoThreadAddId for none.
    std::int64_t threadAddId = kNoThreadAddId;
};

// Every field equal, the chains link by link.
bool operator==(const BTMetricKey& lhs, const BTMetricKey& rhs);
bool operator!=(const BTMetricKey& lhs, const BTMetricKey& rhs);

// Mixes the texts of every link and the scalar fields; the add ids inside links are left out,
// equality tells such keys apart.
struct BTMetricKeyHasher {
    std::size_t operator()(const BTMetricKey& key) const;
};

}  // namespace agent
}  // namespace vln
