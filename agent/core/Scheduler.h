#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "agent/core/Utf8String.h"

namespace vln {
namespace agent {

// Runs named actions on a background thread. Delays and periods are nanoseconds on the
// monotonic clock; the first registration of a name wins.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    virtual void start() = 0;
    virtual void stop() = 0;
    // Runs the action after the delay, then again one period after the end of every run.
    virtual void registerTimedAction(const utf8::string& name, std::chrono::nanoseconds delay,
                                     std::chrono::nanoseconds period, const std::function<void()>& action) = 0;
    // Runs the action once per arming; a delay of 0 leaves it disarmed.
    virtual void registerMutableTimedAction(const utf8::string& name, std::chrono::nanoseconds delay,
                                            const std::function<void()>& action) = 0;
    // Re-arms the named action at the delay; 0 disarms a mutable action.
    virtual void updateMutableTimedAction(const utf8::string& name, std::chrono::nanoseconds delay) = 0;
    // Whether the caller is the scheduler's own thread: an owner let go there must not stop
    // the scheduler, as stop() waits for the running action, which is the caller.
    virtual bool runsOnThisThread() const = 0;
};

// With finalRun, stop() gives every action of period up to 60 s one last run first.
std::unique_ptr<Scheduler> createDefaultScheduler(bool finalRun);

}  // namespace agent
}  // namespace vln
