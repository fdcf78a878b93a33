#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/Scheduler.h"
#include "agent/core/TimeSource.h"
#include "tests/support/ManualClock.h"

namespace vln {
namespace test {

class ManualScheduler;

// A time source whose clock and schedulers move only when the test calls advance(): every
// scheduler it made runs its due actions on the test's thread, in the order of their due
// times, with the clock set to each due time first. Minutes of agent life take milliseconds,
// and what runs when is decided by the test, not by the machine's load.
class ManualTime {
public:
    explicit ManualTime(std::int64_t wallMillis = 1'600'000'000'000);
    ~ManualTime();
    ManualTime(const ManualTime&) = delete;
    ManualTime& operator=(const ManualTime&) = delete;

    const agent::TimeSource& timeSource() const { return timeSource_; }
    ManualClock& clock() { return clock_; }

    // Moves the clock by step, running every action that falls due on the way (also those a
    // run re-arms within the step). Actions of stopped schedulers do not run.
    void advance(std::chrono::nanoseconds step);
    // The names of the actions armed now, over every live scheduler, for assertions.
    std::vector<std::string> armedActions() const;
    // From now on runs the action on the stopping thread whenever a scheduler's stop is about to
    // wait for an action running on another thread: a test that holds that action there lets it
    // go here.
    void onStopWaiting(std::function<void()> action);

private:
    friend class ManualScheduler;
    void forget(ManualScheduler* scheduler);
    void stopWaits();

    ManualClock clock_;
    mutable std::mutex mutex_;
    std::condition_variable picked_;
    std::vector<ManualScheduler*> schedulers_;
    // The scheduler advance() runs an action of, and the thread it runs on.
    ManualScheduler* pickedScheduler_ = nullptr;
    std::thread::id pickedBy_;
    std::function<void()> stopWaiting_;
    agent::TimeSource timeSource_;
};

}  // namespace test
}  // namespace vln
