#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vln {
namespace test {

// Holds a thread at a point of the code until the test opens the gate; once open it holds
// nothing more. Outlives what the held thread runs in, so that the hold survives that
// being destroyed meanwhile.
class Gate {
public:
    // On the thread to hold.
    void enterAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // True once a thread entered; false when the patience ran out first.
    bool waitEntered(std::chrono::milliseconds patience) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, patience, [this] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

}  // namespace test
}  // namespace vln
