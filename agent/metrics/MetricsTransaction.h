#pragma once

#include <cstdint>

namespace vln {
namespace agent {
namespace metrics {

// What the exit-call containers read of the business transaction that makes the calls.
class MetricsTransaction {
public:
    virtual ~MetricsTransaction() = default;

    // The controller's id of the transaction; 0 until it has one.
    virtual std::int64_t btId() const = 0;
    virtual bool hasBtId() const = 0;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
