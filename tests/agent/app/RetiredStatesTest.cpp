/*
 * Checks when an agent state is really deleted after its last reference goes: at once on an
 * ordinary thread, but later if that happens on the state's own scheduler thread. The fixture
 * builds states whose deleter hands them to a shared RetiredStates, and whose scheduler raises a
 * flag when it is destroyed. The tests read that flag as the sign that the state itself has gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "agent/app/AppAgentStateParts.h"
#include "agent/app/RetiredStates.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/Clock.h"
#include "agent/core/Scheduler.h"
#include "agent/core/TimeSource.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TestAgentState.h"

namespace vln {
namespace agent {
namespace {

// The system's scheduler, telling when it is destroyed.
class WatchedScheduler : public Scheduler {
public:
    explicit WatchedScheduler(std::atomic<bool>& destroyed)
        : scheduler_(createDefaultScheduler(false)), destroyed_(destroyed) {}
    // The flag goes up in the destructor body, before scheduler_ is destroyed, so it tells that
    // destruction has begun, not that it has ended.
    ~WatchedScheduler() override { destroyed_ = true; }

    void start() override { scheduler_->start(); }
    void stop() override { scheduler_->stop(); }
    void registerTimedAction(const utf8::string& name, std::chrono::nanoseconds delay, std::chrono::nanoseconds period,
                             const std::function<void()>& action) override {
        scheduler_->registerTimedAction(name, delay, period, action);
    }
    void registerMutableTimedAction(const utf8::string& name, std::chrono::nanoseconds delay,
                                    const std::function<void()>& action) override {
        scheduler_->registerMutableTimedAction(name, delay, action);
    }
    void updateMutableTimedAction(const utf8::string& name, std::chrono::nanoseconds delay) override {
        scheduler_->updateMutableTimedAction(name, delay);
    }
    bool runsOnThisThread() const override { return scheduler_->runsOnThisThread(); }

private:
    const std::unique_ptr<Scheduler> scheduler_;
    std::atomic<bool>& destroyed_;
};

class RetiredStatesTest : public ::testing::Test {
protected:
    // StateRetirement is the shared_ptr's deleter, so dropping the last reference goes through
    // retired_ instead of a plain delete. The state is built on the fixture's own members and must
    // not outlive them.
    std::shared_ptr<AppAgentState> makeState() {
        return std::shared_ptr<AppAgentState>(
            new AppAgentState(appAgentStateParts(), info_, config_, logger_, delegate_, false, false, time_),
            StateRetirement{retired_});
    }

    const std::shared_ptr<RetiredStates> retired_ = std::make_shared<RetiredStates>();
    std::atomic<bool> schedulerDestroyed_{false};

private:
    AppAgentInfo info_;
    AppAgentConfig config_;
    test::CapturingLogger logger_;
    test::CountingAppAgentDelegate delegate_;
    const TimeSource time_{systemClock(),
                           [this](bool) { return std::make_unique<WatchedScheduler>(schedulerDestroyed_); }};
};

TEST_F(RetiredStatesTest, AStateLetGoOnAnotherThreadIsDeletedAtOnce) {
    std::shared_ptr<AppAgentState> state = makeState();
    state.reset();
    EXPECT_TRUE(schedulerDestroyed_);
}

// A running request can hold the last reference to its state and be let go inside the state's
// own slow-request timer: the state must then outlive the timer's run and go on another thread.
TEST_F(RetiredStatesTest, AStateLetGoInsideItsOwnTimerWaitsForAnotherThread) {
    std::shared_ptr<AppAgentState> last = makeState();
    std::promise<void> letGo;
    last->scheduler->registerMutableTimedAction("letGo", std::chrono::milliseconds(1), [&] {
        last.reset();
        retired_->release();  // its own thread still may not delete it
        letGo.set_value();
    });
    // The callback runs on the scheduler's thread, so the test waits for the promise before it
    // reads the flag. The 10 seconds only bound a run in which the timer never fires.
    ASSERT_EQ(letGo.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(schedulerDestroyed_);

    // This call comes from the test's thread, not the scheduler's, so the state held back until
    // now can go.
    retired_->release();
    EXPECT_TRUE(schedulerDestroyed_);
}

}  // namespace
}  // namespace agent
}  // namespace vln
