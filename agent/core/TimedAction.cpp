#include "agent/core/TimedAction.h"

#include "agent/core/DefaultScheduler.h"

namespace vln {
namespace agent {

TimedActionBase::TimedActionBase(DefaultScheduler& scheduler, std::chrono::nanoseconds period,
                                 const std::function<void()>& action)
    : scheduler_(scheduler), period_(period), action_(action), timer_(scheduler.newTimer()) {}

TimedActionBase::~TimedActionBase() = default;

void TimedActionBase::cancel() {
    std::lock_guard<std::mutex> lock(timerMutex_);
    timer_->cancel();
}

void TimedActionBase::requestFinalRun() { finalRun_.store(true); }

void TimedActionBase::arm(std::chrono::nanoseconds delay) {
    std::lock_guard<std::mutex> lock(timerMutex_);
    // Setting the expiry cancels a wait still pending on the timer.
    timer_->expires_after(delay);
    timer_->async_wait([this](const boost::system::error_code& error) { timerFired(error); });
}

void TimedActionBase::run() {
    try {
        action_();
    } catch (...) {
        // Each action handles its own failures; one that escapes must not end the
        // scheduler thread and with it every other action.
    }
}

bool TimedActionBase::completeFinalRun() {
    // exchange: an action re-armed during its final run is still counted down only once.
    if (!finalRun_.exchange(false)) {
        return false;
    }
    scheduler_.finalRunCompleted();
    return true;
}

void TimedAction::timerFired(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    run();
    if (!completeFinalRun()) {
        resetTimer(period());
    }
}

void TimedAction::resetTimer(std::chrono::nanoseconds delay) { arm(delay); }

void MutableTimedAction::timerFired(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    run();
    completeFinalRun();
}

void MutableTimedAction::resetTimer(std::chrono::nanoseconds delay) {
    if (delay.count() == 0) {
        cancel();
    } else {
        arm(delay);
    }
}

}  // namespace agent
}  // namespace vln
