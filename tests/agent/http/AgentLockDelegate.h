#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/core/AgentLock.h"
#include "agent/http/ResponsePayload.h"

namespace vln {
namespace test {

// Completes every delivered exchange under the agent lock held exclusively, as the SDK layer
// does, after the request has made ready what it can without the lock, and counts the exchanges
// that reached it (prepared, before it took the lock) and those it has finished with. A test that holds the lock sees a
// delivery arrive and wait. While stopped, it drops deliveries without completing them, as the SDK layer does once its
// agent has stopped, so that the exchanges a stop cancels start no others.
//
// The stopped flag is read and written only under the agent lock held exclusively: once
// setStopped(true) has returned, no completion is running and none will start, so the slots
// stay as they are while a stop cancels and waits for their exchanges. Read outside the lock,
// a delivery that looked before the stop would complete during it, replace the slot's handle
// behind the cancel's back and leave an exchange running after its agent and logger are gone.
class AgentLockDelegate : public agent::http::ResponseDelegate {
public:
    // Returns once every delivery that reached it has left it. A completion that sends its own
    // successor (an aborted poll or upload does) replaces its own handle in the slot, so no
    // cancel or wait of the agent covers the rest of its delivery: it still counts itself here
    // after releasing the agent lock.
    ~AgentLockDelegate() override {
        std::unique_lock<std::mutex> guard(mutex_);
        EXPECT_TRUE(changed_.wait_for(guard, std::chrono::seconds(20), [&] { return completions_ == arrivals_; }))
            << "a delivery is still inside the delegate";
    }

    void responseReceived(const std::shared_ptr<agent::http::ResponsePayload>& payload) const override {
        payload->prepare();
        count(arrivals_);
        {
            agent::ExclusiveAgentLock hold(lock);
            if (!stopped_) {
                payload->onComplete();
            }
        }
        count(completions_);
    }

    // Never while holding the agent lock.
    void setStopped(bool stopped) {
        agent::ExclusiveAgentLock hold(lock);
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
    void count(std::size_t& counter) const {
        std::lock_guard<std::mutex> guard(mutex_);
        ++counter;
        changed_.notify_all();
    }

    bool waitFor(const std::size_t& counter, std::size_t count) const {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return counter >= count; });
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::size_t arrivals_ = 0;
    mutable std::size_t completions_ = 0;
    // Guarded by lock, not by mutex_.
    bool stopped_ = false;
};

}  // namespace test
}  // namespace vln
