#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "tests/support/CapturingLogger.h"

namespace vln {
namespace test {

// A capturing logger a test can wait on: the agent's threads log what they have done, and the
// test goes on once the line it needs has been written.
class WaitingLogger : public CapturingLogger {
public:
    using CapturingLogger::CapturingLogger;

    void log(const std::string& channel, const std::string& component, agent::LogLevel level,
             const std::string& message) const override {
        CapturingLogger::log(channel, component, level, message);
        std::lock_guard<std::mutex> lock(mutex_);
        logged_.notify_all();
    }

    // True once `count` recorded lines contain the text; false when the time-out passes first.
    bool waitFor(const std::string& text, std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return logged_.wait_for(lock, timeout, [&] { return this->count(text) >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
};

}  // namespace test
}  // namespace vln
