#pragma once

#include <cstdint>

namespace vln {
namespace agent {

// The controller's clock as the session towards the controller follows it. The session sits on
// a floor above the core; the state, which every floor reads, reaches its clock through this.
class ControllerClock {
public:
    // The local wall clock in milliseconds plus the skew: the controller's idea of now.
    virtual std::int64_t skewAdjustedTimestamp() const = 0;
    // What the controller's clock is ahead of the local one, in milliseconds.
    virtual std::int64_t timeSkew() const = 0;

protected:
    ~ControllerClock() = default;
};

}  // namespace agent
}  // namespace vln
