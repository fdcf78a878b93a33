#pragma once

#include <chrono>
#include <cstdint>

namespace vln {
namespace agent {

// The agent's only source of time, so that tests can drive it: the wall clock for time stamps
// that leave the process, the monotonic clock for intervals.
class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since the epoch on the wall clock.
    virtual std::int64_t wallMillis() const = 0;
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
};

// The process's real clocks; lives until the process ends.
const Clock& systemClock();

}  // namespace agent
}  // namespace vln
