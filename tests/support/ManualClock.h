#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "agent/core/Clock.h"

namespace vln {
namespace test {

// A clock that moves only when the test moves it; both readings advance together. Safe to
// read from the agent's threads while the test sets it.
class ManualClock : public agent::Clock {
public:
    explicit ManualClock(std::int64_t wallMillis = 1'600'000'000'000) : wallBase_(wallMillis) {}

    std::int64_t wallMillis() const override { return wallBase_.load() + steadyNanos_.load() / 1'000'000; }
    std::chrono::steady_clock::time_point steadyNow() const override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNanos_.load()));
    }

    // Sets the wall clock; the monotonic clock does not jump with it.
    void setWallMillis(std::int64_t millis) { wallBase_.store(millis - steadyNanos_.load() / 1'000'000); }
    void advance(std::chrono::nanoseconds step) { steadyNanos_ += step.count(); }

private:
    std::atomic<std::int64_t> wallBase_;
    std::atomic<std::int64_t> steadyNanos_{0};
};

}  // namespace test
}  // namespace vln
