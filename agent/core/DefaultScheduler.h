#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/thread.hpp>

#include "agent/concurrency/CountdownSemaphore.h"
#include "agent/core/Scheduler.h"
#include "agent/core/TimedAction.h"
#include "agent/core/Utf8String.h"

namespace vln {
namespace agent {

// Scheduler on one thread running a boost.asio event loop.
class DefaultScheduler : public Scheduler {
public:
    // Actions with a period up to this get a final run when the scheduler stops with finalRun.
    static constexpr std::chrono::nanoseconds kFinalRunMaxPeriod = std::chrono::seconds(60);
    static constexpr std::chrono::nanoseconds kDefaultMaxFinalRunWait = std::chrono::seconds(60);

    explicit DefaultScheduler(bool finalRun, std::chrono::nanoseconds maxFinalRunWait = kDefaultMaxFinalRunWait);
    DefaultScheduler(const DefaultScheduler&) = delete;
    DefaultScheduler& operator=(const DefaultScheduler&) = delete;
    ~DefaultScheduler() override;

    void start() override;
    // Must not be called from an action: the scheduler thread cannot join itself.
    void stop() override;
    void registerTimedAction(const utf8::string& name, std::chrono::nanoseconds delay, std::chrono::nanoseconds period,
                             const std::function<void()>& action) override;
    void registerMutableTimedAction(const utf8::string& name, std::chrono::nanoseconds delay,
                                    const std::function<void()>& action) override;
    void updateMutableTimedAction(const utf8::string& name, std::chrono::nanoseconds delay) override;
    bool runsOnThisThread() const override;

    // Throws std::out_of_range when no action has the name.
    const TimedActionBase& getAction(const utf8::string& name) const;
    std::unique_ptr<boost::asio::steady_timer> newTimer();
    // Called by an action at the end of its final run.
    void finalRunCompleted();

private:
    void addAction(const utf8::string& name, std::chrono::nanoseconds delay,
                   const std::function<std::unique_ptr<TimedActionBase>()>& makeAction);
    void awaitFinalRuns();

    boost::asio::io_context ioContext_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard_;
    // Guards the table of registered actions; never held while an action runs.
    mutable std::mutex actionsMutex_;
    std::unordered_map<utf8::string, std::unique_ptr<TimedActionBase>> actions_;
    boost::thread thread_;
    // Written by the thread itself as it starts: other threads ask while it runs.
    std::atomic<std::thread::id> threadId_{};
    const bool finalRun_;
    const std::chrono::nanoseconds maxFinalRunWait_;
    std::unique_ptr<CountdownSemaphore> semaphore_;
};

}  // namespace agent
}  // namespace vln
