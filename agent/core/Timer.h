#pragma once

#include <chrono>
#include <cstdint>

namespace vln {
namespace agent {

// Stopwatch started at construction, on the monotonic clock.
class Timer {
public:
    using Now = std::chrono::steady_clock::time_point (*)();

    explicit Timer(Now now = &std::chrono::steady_clock::now) : now_(now), start_(now()) {}

    // Elapsed time in whole milliseconds, truncated.
    std::int64_t timeTakenMillis() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start_).count();
    }

private:
    Now now_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace agent
}  // namespace vln
