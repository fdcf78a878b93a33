#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "agent/core/AgentLock.h"
#include "agent/http/ResponsePayload.h"

namespace vln {
namespace test {

// Completes every delivered exchange under the agent lock held exclusively, as the SDK layer
// does, and counts the exchanges that reached it (before it took the lock) and those it has
// finished with. A test that holds the lock sees a delivery arrive and wait. While stopped, it drops
// deliveries without completing them, as the SDK layer does once its agent has stopped, so that
// the exchanges a stop cancels start no others.
class AgentLockDelegate : public agent::http::ResponseDelegate {
public:
    void responseReceived(std::shared_ptr<agent::http::ResponsePayload> const& payload) const override {
        if (!count(arrivals_)) {
            agent::ExclusiveAgentLock hold(lock);
            payload->onComplete();
        }
        count(completions_);
    }

    void setStopped(bool stopped) {
        std::lock_guard<std::mutex> guard(mutex_);
        stopped_ = stopped;
    }

    bool waitForArrivals(std::size_t count) const { return waitFor(arrivals_, count); }
    bool waitForCompletions(std::size_t count) const { return waitFor(completions_, count); }
    std::size_t completions() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return completions_;
    }

    mutable agent::AgentLock lock;

private:
    // True while stopped.
    bool count(std::size_t& counter) const {
        std::lock_guard<std::mutex> guard(mutex_);
        ++counter;
        changed_.notify_all();
        return stopped_;
    }

    bool waitFor(std::size_t const& counter, std::size_t count) const {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return counter >= count; });
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::size_t arrivals_ = 0;
    mutable std::size_t completions_ = 0;
    bool stopped_ = false;
};

}  // namespace test
}  // namespace vln
