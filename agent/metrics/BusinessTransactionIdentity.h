#pragma once

#include <cstdint>

namespace vln {
namespace agent {
namespace metrics {

// What a transaction's metric containers read of their transaction, each time they need it:
// whether the controller has given it an id yet, that id, and where a call continued from a
// federated application came from.
class BusinessTransactionIdentity {
public:
    virtual ~BusinessTransactionIdentity() = default;

    // True once the controller's registration answer has given the transaction its id.
    virtual bool hasBtId() const = 0;
    // The controller's id of the transaction; 0 while it has none.
    virtual std::int64_t btId() const = 0;
    virtual std::int64_t upstreamFederatedAppId() const = 0;
    virtual std::int64_t upstreamFederatedComponentId() const = 0;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
