#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vln {
namespace agent {

// Lets one thread wait, with a deadline, until others have counted down to zero.
class CountdownSemaphore {
public:
    void increment();
    void countDown();
    // Returns true when the count reached zero before the deadline.
    bool waitForZero(std::chrono::steady_clock::time_point deadline);

private:
    // Held only around the wait on zero_ and its notification, so that a count reaching zero is
    // never missed; count_ itself is atomic.
    std::mutex mutex_;
    std::condition_variable zero_;
    std::atomic<std::int32_t> count_{0};
};

}  // namespace agent
}  // namespace vln
