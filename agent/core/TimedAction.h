#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace vln {
namespace agent {

class DefaultScheduler;

// One named action of a DefaultScheduler, with its own timer on the scheduler's event loop.
class TimedActionBase {
public:
    TimedActionBase(DefaultScheduler& scheduler, std::chrono::nanoseconds period, const std::function<void()>& action);
    TimedActionBase(const TimedActionBase&) = delete;
    TimedActionBase& operator=(const TimedActionBase&) = delete;
    virtual ~TimedActionBase();

    virtual void timerFired(const boost::system::error_code& error) = 0;
    virtual void resetTimer(std::chrono::nanoseconds delay) = 0;

    // Cancels a pending wait: the action neither runs nor re-arms until armed again.
    void cancel();
    std::chrono::nanoseconds period() const { return period_; }
    // The next run is the last one; it is reported to the scheduler's countdown.
    void requestFinalRun();
    bool finalRunRequested() const { return finalRun_.load(); }

protected:
    void arm(std::chrono::nanoseconds delay);
    void run();
    // After a run: true when it was the final run, which is then counted down once.
    bool completeFinalRun();

private:
    DefaultScheduler& scheduler_;
    const std::chrono::nanoseconds period_;
    const std::function<void()> action_;
    // Guards the arming and cancelling of timer_; never held while the action runs.
    std::mutex timerMutex_;
    const std::unique_ptr<boost::asio::steady_timer> timer_;
    std::atomic<bool> finalRun_{false};
};

// Runs after its delay, then one period after the end of every run.
class TimedAction : public TimedActionBase {
public:
    using TimedActionBase::TimedActionBase;

    void timerFired(const boost::system::error_code& error) override;
    void resetTimer(std::chrono::nanoseconds delay) override;
};

// Runs once per arming; its owner re-arms it. A delay of 0 leaves it disarmed.
class MutableTimedAction : public TimedActionBase {
public:
    using TimedActionBase::TimedActionBase;

    void timerFired(const boost::system::error_code& error) override;
    void resetTimer(std::chrono::nanoseconds delay) override;
};

}  // namespace agent
}  // namespace vln
