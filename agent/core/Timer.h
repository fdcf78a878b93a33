#pragma once

#include <chrono>
#include <cstdint>

#include "agent/core/Clock.h"

namespace vln {
namespace agent {

// Stopwatch started at construction, on the clock's monotonic time.
class Timer {
public:
    explicit Timer(const Clock& clock = systemClock()) : clock_(clock), start_(clock.steadyNow()) {}

    // Elapsed time in whole milliseconds, truncated.
    std::int64_t timeTakenMillis() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steadyNow() - start_).count();
    }

private:
    const Clock& clock_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace agent
}  // namespace vln
