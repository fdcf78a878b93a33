/*
 * Runs named actions on one background thread that drives an event loop. Registration builds an
 * action, starts its timer and stores it under its name in a table guarded by a mutex. Stopping
 * can first ask the short-period actions for a last run and wait for them, up to a limit, before
 * the loop ends and the thread is joined.
 */
#include "agent/core/DefaultScheduler.h"

#include <utility>

namespace vln {
namespace agent {

// Before C++17 these members need a definition outside the class, because comparing or passing
// them by reference uses their address.
constexpr std::chrono::nanoseconds DefaultScheduler::kFinalRunMaxPeriod;
constexpr std::chrono::nanoseconds DefaultScheduler::kDefaultMaxFinalRunWait;

std::unique_ptr<Scheduler> createDefaultScheduler(bool finalRun) {
    return std::make_unique<DefaultScheduler>(finalRun);
}

// The work guard keeps run() from returning while no timer is pending, so the thread survives
// until stop().
DefaultScheduler::DefaultScheduler(bool finalRun, std::chrono::nanoseconds maxFinalRunWait)
    : workGuard_(boost::asio::make_work_guard(ioContext_)), finalRun_(finalRun), maxFinalRunWait_(maxFinalRunWait) {}

DefaultScheduler::~DefaultScheduler() { stop(); }

void DefaultScheduler::start() {
    thread_ = boost::thread([this] {
        // Stored before the loop starts, so runsOnThisThread() is already right inside the first
        // action.
        threadId_.store(std::this_thread::get_id());
        ioContext_.run();
    });
}

void DefaultScheduler::stop() {
    // Without a running thread nothing could give the final runs; waiting would only block.
    if (finalRun_ && thread_.joinable()) {
        awaitFinalRuns();
    }
    // The loop must still be running for the final runs above, and the table is cleared only after
    // the join, so no action is destroyed while it runs. A second call finds no joinable thread
    // and skips the waiting.
    ioContext_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(actionsMutex_);
    actions_.clear();
}

bool DefaultScheduler::runsOnThisThread() const { return threadId_.load() == std::this_thread::get_id(); }

void DefaultScheduler::awaitFinalRuns() {
    semaphore_ = std::make_unique<CountdownSemaphore>();
    {
        std::lock_guard<std::mutex> lock(actionsMutex_);
        for (const auto& entry : actions_) {
            if (entry.second->period() <= kFinalRunMaxPeriod) {
                // Counted before the request, so a quick final run cannot count down first.
                // Periods of 10, 60 and 300 seconds give a count of 2.
                semaphore_->increment();
                entry.second->requestFinalRun();
            }
        }
    }
    // Waits with the mutex released, since a final run may itself use the table.
    semaphore_->waitForZero(std::chrono::steady_clock::now() + maxFinalRunWait_);
}

void DefaultScheduler::registerTimedAction(const utf8::string& name, std::chrono::nanoseconds delay,
                                           std::chrono::nanoseconds period, const std::function<void()>& action) {
    addAction(name, delay, [&] { return std::make_unique<TimedAction>(*this, period, action); });
}

void DefaultScheduler::registerMutableTimedAction(const utf8::string& name, std::chrono::nanoseconds delay,
                                                  const std::function<void()>& action) {
    addAction(name, delay, [&] { return std::make_unique<MutableTimedAction>(*this, delay, action); });
}

void DefaultScheduler::addAction(const utf8::string& name, std::chrono::nanoseconds delay,
                                 const std::function<std::unique_ptr<TimedActionBase>()>& makeAction) {
    std::lock_guard<std::mutex> lock(actionsMutex_);
    // The first registration of a name wins; a repeated one is ignored without building an action.
    if (actions_.count(name) != 0) {
        return;
    }
    std::unique_ptr<TimedActionBase> action = makeAction();
    action->resetTimer(delay);
    actions_.emplace(name, std::move(action));
}

void DefaultScheduler::updateMutableTimedAction(const utf8::string& name, std::chrono::nanoseconds delay) {
    std::lock_guard<std::mutex> lock(actionsMutex_);
    const auto found = actions_.find(name);
    if (found == actions_.end()) {
        return;
    }
    found->second->cancel();
    found->second->resetTimer(delay);
}

const TimedActionBase& DefaultScheduler::getAction(const utf8::string& name) const {
    std::lock_guard<std::mutex> lock(actionsMutex_);
    // The reference outlives the lock but stays valid until stop() clears the table, the only
    // place that removes actions.
    return *actions_.at(name);
}

std::unique_ptr<boost::asio::steady_timer> DefaultScheduler::newTimer() {
    return std::make_unique<boost::asio::steady_timer>(ioContext_);
}

// Valid only after a final run was requested, because awaitFinalRuns creates the semaphore.
void DefaultScheduler::finalRunCompleted() { semaphore_->countDown(); }

}  // namespace agent
}  // namespace vln
