#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/DefaultScheduler.h"
#include "agent/core/Timer.h"
#include "tests/support/Gate.h"
#include "tests/support/ManualClock.h"

namespace vln {
namespace agent {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using test::Gate;

// Generous bound for things that must happen; only reached when the scheduler is broken.
constexpr auto kPatience = 10s;

// Records the runs of named actions and lets the test wait for them.
class RunLog {
public:
    std::function<void()> action(const std::string& name) {
        return [this, name] { record(name); };
    }

    void record(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        runs_.push_back({name, SteadyClock::now()});
        changed_.notify_all();
    }

    bool waitFor(const std::string& name, int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return countLocked(name) >= count; });
    }

    int count(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(name);
    }

    std::vector<std::string> order() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> names;
        for (const Run& run : runs_) {
            names.push_back(run.name);
        }
        return names;
    }

    std::vector<SteadyClock::time_point> times(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<SteadyClock::time_point> result;
        for (const Run& run : runs_) {
            if (run.name == name) {
                result.push_back(run.at);
            }
        }
        return result;
    }

private:
    struct Run {
        std::string name;
        SteadyClock::time_point at;
    };

    int countLocked(const std::string& name) const {
        int n = 0;
        for (const Run& run : runs_) {
            n += run.name == name ? 1 : 0;
        }
        return n;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Run> runs_;
};

template <typename Predicate>
bool eventually(Predicate predicate) {
    const auto deadline = SteadyClock::now() + kPatience;
    while (!predicate()) {
        if (SteadyClock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool finishes(std::future<void>& stopped) { return stopped.wait_for(kPatience) == std::future_status::ready; }

TEST(SchedulerTest, RunsActionsByTheirDelaysCountedFromRegistration) {
    RunLog log;
    DefaultScheduler scheduler(false);
    const struct {
        const char* name;
        std::chrono::milliseconds delay;
    } actions[] = {{"second", 20ms}, {"third", 40ms}, {"first", 0ms}};

    const auto registered = SteadyClock::now();
    for (const auto& a : actions) {
        scheduler.registerTimedAction(a.name, a.delay, 1h, log.action(a.name));
    }
    scheduler.start();

    ASSERT_TRUE(log.waitFor("third", 1));
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), log.order());
    for (const auto& a : actions) {
        EXPECT_GE(log.times(a.name).at(0) - registered, a.delay) << a.name;
    }
    scheduler.stop();
}

TEST(SchedulerTest, PeriodCountsFromTheEndOfEachRun) {
    RunLog log;
    std::vector<SteadyClock::time_point> ends;
    std::mutex endsMutex;
    DefaultScheduler scheduler(false);
    scheduler.registerTimedAction("periodic", 0ns, 10ms, [&] {
        log.record("periodic");
        std::this_thread::sleep_for(3ms);
        std::lock_guard<std::mutex> lock(endsMutex);
        ends.push_back(SteadyClock::now());
    });
    scheduler.start();
    ASSERT_TRUE(log.waitFor("periodic", 4));
    scheduler.stop();

    const auto starts = log.times("periodic");
    std::lock_guard<std::mutex> lock(endsMutex);
    for (std::size_t i = 1; i < starts.size() && i <= ends.size(); ++i) {
        EXPECT_GE(starts[i] - ends[i - 1], 10ms) << "run " << i;
    }
}

TEST(SchedulerTest, FirstRegistrationOfANameWins) {
    RunLog log;
    DefaultScheduler scheduler(false);
    scheduler.registerTimedAction("updateConfig", 0ns, 1h, log.action("first"));
    scheduler.registerTimedAction("updateConfig", 0ns, 1ms, log.action("second"));
    scheduler.registerMutableTimedAction("updateConfig", 1ms, log.action("third"));

    EXPECT_EQ(std::chrono::nanoseconds(1h), scheduler.getAction("updateConfig").period());
    EXPECT_THROW(scheduler.getAction("missing"), std::out_of_range);

    scheduler.start();
    ASSERT_TRUE(log.waitFor("first", 1));
    std::this_thread::sleep_for(10ms);
    scheduler.stop();
    EXPECT_EQ((std::vector<std::string>{"first"}), log.order());
}

TEST(SchedulerTest, MutableActionRunsOncePerArmingAndZeroDisarms) {
    RunLog log;
    DefaultScheduler scheduler(false);
    scheduler.registerMutableTimedAction("SlowRequestTimer", 0ns, log.action("SlowRequestTimer"));
    scheduler.start();

    std::this_thread::sleep_for(15ms);
    EXPECT_EQ(0, log.count("SlowRequestTimer"));

    scheduler.updateMutableTimedAction("SlowRequestTimer", 5ms);
    ASSERT_TRUE(log.waitFor("SlowRequestTimer", 1));
    std::this_thread::sleep_for(15ms);
    EXPECT_EQ(1, log.count("SlowRequestTimer"));

    scheduler.updateMutableTimedAction("SlowRequestTimer", 40ms);
    scheduler.updateMutableTimedAction("SlowRequestTimer", 0ns);
    scheduler.updateMutableTimedAction("unknown", 1ns);
    std::this_thread::sleep_for(55ms);
    EXPECT_EQ(1, log.count("SlowRequestTimer"));
    scheduler.stop();
}

TEST(SchedulerTest, MutableActionCanReArmItselfFromItsRun) {
    RunLog log;
    DefaultScheduler scheduler(false);
    scheduler.registerMutableTimedAction("self", 1ms, [&] {
        log.record("self");
        if (log.count("self") < 3) {
            scheduler.updateMutableTimedAction("self", 1ms);
        }
    });
    scheduler.start();
    ASSERT_TRUE(log.waitFor("self", 3));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(3, log.count("self"));
    scheduler.stop();
}

TEST(SchedulerTest, EscapingExceptionDoesNotStopOtherActions) {
    RunLog log;
    DefaultScheduler scheduler(false);
    scheduler.registerTimedAction("throws", 0ns, 1ms, [&] {
        log.record("throws");
        throw std::runtime_error("action failed");
    });
    scheduler.registerTimedAction("other", 0ns, 1ms, log.action("other"));
    scheduler.start();
    EXPECT_TRUE(log.waitFor("throws", 3));
    EXPECT_TRUE(log.waitFor("other", 3));
    scheduler.stop();
}

TEST(SchedulerTest, StopWithFinalRunsGivesShortPeriodActionsOneLastRun) {
    RunLog log;
    Gate gate;
    DefaultScheduler scheduler(true);
    scheduler.registerTimedAction("blocking", 0ns, 1ms, [&] {
        log.record("blocking");
        if (log.count("blocking") == 2) {
            gate.enterAndWait();
        }
    });
    scheduler.registerTimedAction("periodic", 0ns, 1ms, log.action("periodic"));
    scheduler.registerTimedAction("oneMinute", 0ns, 60s, log.action("oneMinute"));
    scheduler.registerTimedAction("processAndSendTopSummaryStats", 0ns, 300s, log.action("topSummary"));
    scheduler.start();
    ASSERT_TRUE(gate.waitEntered(kPatience));
    ASSERT_TRUE(log.waitFor("oneMinute", 1));
    ASSERT_TRUE(log.waitFor("topSummary", 1));

    // The scheduler thread is held inside a run while the stop flags the actions.
    std::future<void> stopped = std::async(std::launch::async, [&] { scheduler.stop(); });
    ASSERT_TRUE(eventually([&] { return scheduler.getAction("blocking").finalRunRequested(); }));
    EXPECT_TRUE(scheduler.getAction("periodic").finalRunRequested());
    EXPECT_TRUE(scheduler.getAction("oneMinute").finalRunRequested());
    EXPECT_FALSE(scheduler.getAction("processAndSendTopSummaryStats").finalRunRequested());
    const int periodicBefore = log.count("periodic");

    // "oneMinute" would be due only in a minute; bring its final run forward.
    scheduler.updateMutableTimedAction("oneMinute", 1ms);
    gate.open();
    ASSERT_TRUE(finishes(stopped));

    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(2, log.count("blocking"));
    EXPECT_EQ(periodicBefore + 1, log.count("periodic"));
    EXPECT_EQ(2, log.count("oneMinute"));
    EXPECT_EQ(1, log.count("topSummary"));
}

TEST(SchedulerTest, StopWaitsForFinalRunsAtMostItsBound) {
    RunLog log;
    DefaultScheduler scheduler(true, 50ms);
    // A mutable action that already ran is disarmed: its final run can never come.
    scheduler.registerMutableTimedAction("disarmed", 1ms, log.action("disarmed"));
    scheduler.start();
    ASSERT_TRUE(log.waitFor("disarmed", 1));
    // The log line comes before the run has finished; a final run asked for in that gap would be
    // that very run. The loop runs one action at a time, so once a later action has run, the
    // first one is disarmed. The later one repeats too seldom to be asked for a final run.
    scheduler.registerTimedAction("later", 1ms, 2min, log.action("later"));
    ASSERT_TRUE(log.waitFor("later", 1));

    const auto before = SteadyClock::now();
    std::future<void> stopped = std::async(std::launch::async, [&] { scheduler.stop(); });
    ASSERT_TRUE(finishes(stopped));
    EXPECT_GE(SteadyClock::now() - before, 50ms);
    EXPECT_EQ(1, log.count("disarmed"));
}

TEST(SchedulerTest, StopReturnsOnceTheLastFinalRunHasRun) {
    RunLog log;
    DefaultScheduler scheduler(true);
    scheduler.registerTimedAction("a", 0ns, 2ms, log.action("a"));
    scheduler.registerTimedAction("b", 5ms, 5ms, log.action("b"));
    scheduler.registerTimedAction("long", 0ns, 300s, log.action("long"));
    scheduler.start();
    ASSERT_TRUE(log.waitFor("a", 2));

    std::future<void> stopped = std::async(std::launch::async, [&] { scheduler.stop(); });
    ASSERT_TRUE(finishes(stopped));
    const int a = log.count("a");
    const int b = log.count("b");
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(a, log.count("a"));
    EXPECT_EQ(b, log.count("b"));
    EXPECT_GE(b, 1);
    EXPECT_EQ(1, log.count("long"));
}

TEST(SchedulerTest, StopWithoutFinalRunsWaitsOnlyForTheRunningAction) {
    RunLog log;
    Gate gate;
    DefaultScheduler scheduler(false);
    scheduler.registerTimedAction("blocking", 0ns, 1h, [&] {
        log.record("blocking");
        gate.enterAndWait();
    });
    scheduler.registerMutableTimedAction("disarmed", 0ns, log.action("disarmed"));
    scheduler.start();
    ASSERT_TRUE(gate.waitEntered(kPatience));

    std::future<void> stopped = std::async(std::launch::async, [&] { scheduler.stop(); });
    // The join waits for the run in progress.
    EXPECT_EQ(std::future_status::timeout, stopped.wait_for(30ms));
    gate.open();
    ASSERT_TRUE(finishes(stopped));
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(1, log.count("blocking"));
    EXPECT_EQ(0, log.count("disarmed"));
}

// Actions that keep re-arming themselves while another thread stops the scheduler.
TEST(SchedulerTest, StopNeverDeadlocksWithActionsReArmingThemselves) {
    for (const bool finalRun : {false, true}) {
        SCOPED_TRACE(finalRun ? "with final runs" : "without final runs");
        RunLog log;
        DefaultScheduler scheduler(finalRun);
        scheduler.registerMutableTimedAction("selfMutable", 1ns, [&] {
            log.record("selfMutable");
            scheduler.updateMutableTimedAction("selfMutable", 1ns);
        });
        scheduler.registerTimedAction("selfFixed", 0ns, 1ms, [&] {
            log.record("selfFixed");
            scheduler.updateMutableTimedAction("selfFixed", -1ns);
        });
        scheduler.start();
        ASSERT_TRUE(log.waitFor("selfMutable", 20));
        ASSERT_TRUE(log.waitFor("selfFixed", 20));

        std::future<void> stopped = std::async(std::launch::async, [&] { scheduler.stop(); });
        ASSERT_TRUE(finishes(stopped));
        const int runs = log.count("selfMutable") + log.count("selfFixed");
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(runs, log.count("selfMutable") + log.count("selfFixed"));
    }
}

// Another thread keeps registering and re-arming actions before, during and after the stop.
TEST(SchedulerTest, StopNeverDeadlocksWithRegistrationsRacingIt) {
    for (const bool finalRun : {false, true}) {
        SCOPED_TRACE(finalRun ? "with final runs" : "without final runs");
        std::atomic<int> runs{0};
        const auto count = [&runs] { ++runs; };
        // Mutable actions that already ran are disarmed, so a final-run wait lasts its bound.
        DefaultScheduler scheduler(finalRun, 20ms);
        scheduler.start();

        std::atomic<bool> done{false};
        std::thread registering([&] {
            for (int i = 0; !done; ++i) {
                const std::string n = std::to_string(i % 5000);
                scheduler.registerTimedAction("fixed" + n, 0ns, 1ms, count);
                scheduler.registerMutableTimedAction("mutable" + n, 1ns, count);
                scheduler.updateMutableTimedAction("mutable" + std::to_string(i % 5000 / 2), 1ns);
            }
        });
        const bool ran = eventually([&] { return runs > 100; });

        std::future<void> stopped = std::async(std::launch::async, [&] { scheduler.stop(); });
        const bool stopFinished = finishes(stopped);
        const int runsAtStop = runs;
        std::this_thread::sleep_for(5ms);
        done = true;
        registering.join();
        ASSERT_TRUE(ran);
        ASSERT_TRUE(stopFinished);
        EXPECT_EQ(runsAtStop, runs.load());
    }
}

TEST(SchedulerTest, SecondStopAndDestructionDoNothingMore) {
    RunLog log;
    {
        DefaultScheduler scheduler(true);
        scheduler.registerTimedAction("a", 0ns, 1ms, log.action("a"));
        scheduler.start();
        ASSERT_TRUE(log.waitFor("a", 1));
        scheduler.stop();
        const int runs = log.count("a");
        scheduler.stop();
        EXPECT_EQ(runs, log.count("a"));
    }
    SUCCEED();
}

TEST(SchedulerTest, DestructionWithoutStopGivesTheFinalRuns) {
    RunLog log;
    Gate gate;
    auto scheduler = std::make_unique<DefaultScheduler>(true);
    scheduler->registerTimedAction("blocking", 0ns, 1ms, [&] {
        log.record("blocking");
        gate.enterAndWait();
    });
    scheduler->start();
    ASSERT_TRUE(gate.waitEntered(kPatience));

    DefaultScheduler* const raw = scheduler.get();
    std::future<void> destroyed = std::async(std::launch::async, [&] { scheduler.reset(); });
    // The destructor is held in its stop until the blocked run ends, so the table is intact.
    ASSERT_TRUE(eventually([&] { return raw->getAction("blocking").finalRunRequested(); }));
    gate.open();
    ASSERT_TRUE(finishes(destroyed));
    EXPECT_EQ(1, log.count("blocking"));
}

TEST(SchedulerTest, UnstartedSchedulerStopsAtOnce) {
    RunLog log;
    std::unique_ptr<Scheduler> scheduler = createDefaultScheduler(true);
    scheduler->registerTimedAction("never", 0ns, 1ms, log.action("never"));
    std::future<void> stopped = std::async(std::launch::async, [&] { scheduler->stop(); });
    ASSERT_TRUE(finishes(stopped));
    EXPECT_EQ(0, log.count("never"));
}

TEST(TimerTest, TruncatesToWholeMilliseconds) {
    const struct {
        std::chrono::nanoseconds elapsed;
        std::int64_t millis;
    } cases[] = {{0ns, 0}, {999999ns, 0}, {1000000ns, 1}, {1999999ns, 1}, {60s, 60000}};
    for (const auto& c : cases) {
        test::ManualClock clock;
        clock.advance(1h);
        const Timer timer(clock);
        clock.advance(c.elapsed);
        EXPECT_EQ(c.millis, timer.timeTakenMillis()) << c.elapsed.count() << " ns";
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
