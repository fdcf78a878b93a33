#include "agent/concurrency/CountdownSemaphore.h"

namespace vln {
namespace agent {

void CountdownSemaphore::increment() { ++count_; }

void CountdownSemaphore::countDown() {
    {
        // Decrementing under the mutex keeps the waiter from missing the notification
        // between its test of the count and its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        --count_;
    }
    zero_.notify_all();
}

bool CountdownSemaphore::waitForZero(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return zero_.wait_until(lock, deadline, [this] { return count_ <= 0; });
}

}  // namespace agent
}  // namespace vln
