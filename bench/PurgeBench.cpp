// Abandoned requests: 100,000 business transactions begun through the C interface of a real agent
// that the controller stand-in switched on, each with one exit call begun, and none ever ended.
//
// BM_PurgeAbandoned moves the agent's monotonic clock past the purge age, so that the next purge
// pass finds every request abandoned, and waits until the last one is gone. Counters:
// - purge_ms: from the start of the first pass that found them abandoned to the last one gone;
// - purge_longest_run_ms: the longest single run of the purge on the scheduler thread, which the
//   other timed actions (configuration poll, uploads) share;
// - action_lateness_ms: how much later than its period any other timed action ran meanwhile;
// - upload_gap_ms: the longest time between two runs of the snapshot upload (every 5 s) meanwhile.
//
// BM_TermWithOpenRequests times vln_sdk_term with the 100,000 requests still open.
//
// The agent logs at INFO, as by default: a purged request writes one line.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/core/Clock.h"
#include "agent/core/Scheduler.h"
#include "agent/core/TimeSource.h"
#include "bench/StandInAgentConfig.h"
#include "sdk/Context.h"
#include "sdk/NativeAgent.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace {

using vln::test::ControllerStandIn;
using Instant = std::chrono::steady_clock::time_point;

const char* const kPurgeBackend = "inventory";
const char* const kPurgeTransaction = "checkout";
const char* const kPurgeAction = "btPurgeChecker";
const char* const kSnapshotUpload = "processAndSendSnapshots";
constexpr int kPurgeInitWaitMillis = 20000;
constexpr int kAbandoned = 100000;
// Past the purge age of five minutes.
constexpr std::chrono::seconds kAgeShift{301};
constexpr std::chrono::minutes kPurgeWaitBound{10};

// The system's clocks, the monotonic one moved ahead by what the bench adds.
class ShiftedClock : public vln::agent::Clock {
public:
    std::int64_t wallMillis() const override { return vln::agent::systemClock().wallMillis(); }
    std::chrono::steady_clock::time_point steadyNow() const override {
        return vln::agent::systemClock().steadyNow() + std::chrono::nanoseconds(shift_.load());
    }
    void shift(std::chrono::nanoseconds by) { shift_ += by.count(); }

private:
    std::atomic<std::int64_t> shift_{0};
};

// When each run of each timed action began and ended, on the real monotonic clock, with the
// action's period (0 for an action armed by its owner).
class ActionRuns {
public:
    struct Run {
        Instant begin;
        Instant end;
    };
    struct Action {
        std::chrono::nanoseconds period{0};
        std::vector<Run> runs;
    };

    void declare(const std::string& name, std::chrono::nanoseconds period) {
        std::lock_guard<std::mutex> lock(mutex_);
        actions_[name].period = period;
    }
    void record(const std::string& name, Instant begin, Instant end) {
        std::lock_guard<std::mutex> lock(mutex_);
        actions_[name].runs.push_back({begin, end});
    }
    std::map<std::string, Action> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return actions_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        actions_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Action> actions_;
};

// The system's scheduler, recording every run of its actions.
class RecordingScheduler : public vln::agent::Scheduler {
public:
    RecordingScheduler(bool finalRun, ActionRuns& runs)
        : scheduler_(vln::agent::createDefaultScheduler(finalRun)), runs_(runs) {}

    void start() override { scheduler_->start(); }
    void stop() override { scheduler_->stop(); }
    void registerTimedAction(const vln::agent::utf8::string& name, std::chrono::nanoseconds delay,
                             std::chrono::nanoseconds period, const std::function<void()>& action) override {
        runs_.declare(name.data(), period);
        scheduler_->registerTimedAction(name, delay, period, recorded(name.data(), action));
    }
    void registerMutableTimedAction(const vln::agent::utf8::string& name, std::chrono::nanoseconds delay,
                                    const std::function<void()>& action) override {
        runs_.declare(name.data(), std::chrono::nanoseconds(0));
        scheduler_->registerMutableTimedAction(name, delay, recorded(name.data(), action));
    }
    void updateMutableTimedAction(const vln::agent::utf8::string& name, std::chrono::nanoseconds delay) override {
        scheduler_->updateMutableTimedAction(name, delay);
    }
    bool runsOnThisThread() const override { return scheduler_->runsOnThisThread(); }

private:
    std::function<void()> recorded(const std::string& name, const std::function<void()>& action) {
        return [this, name, action] {
            const Instant begin = std::chrono::steady_clock::now();
            action();
            runs_.record(name, begin, std::chrono::steady_clock::now());
        };
    }

    const std::unique_ptr<vln::agent::Scheduler> scheduler_;
    ActionRuns& runs_;
};

ShiftedClock& shiftedClock() {
    static ShiftedClock clock;
    return clock;
}

ActionRuns& actionRuns() {
    static ActionRuns runs;
    return runs;
}

const vln::agent::TimeSource& recordingTimeSource() {
    static const vln::agent::TimeSource time{
        shiftedClock(), [](bool finalRun) {
            return std::unique_ptr<vln::agent::Scheduler>(std::make_unique<RecordingScheduler>(finalRun, actionRuns()));
        }};
    return time;
}

double millisBetween(Instant from, Instant to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

// A switched-on agent with kAbandoned requests begun and not ended, each with an exit call begun.
class AbandonedRequests {
public:
    AbandonedRequests() {
        vln::sdk::getGlobalContext().setAgentFactory(vln::sdk::nativeAgentFactory(recordingTimeSource()));
        vln_config* config = vln::bench::standInAgentConfig(standIn_, logDirectory_.path(), VLN_LOG_LEVEL_INFO);
        vln_config_set_init_timeout_ms(config, kPurgeInitWaitMillis);
        if (vln_sdk_init(config) != 0) {
            return;
        }
        vln_backend_declare("HTTP", kPurgeBackend);
        vln_backend_set_identifying_property(kPurgeBackend, "HOST", "inventory.internal");
        if (vln_backend_add(kPurgeBackend) != 0) {
            return;
        }
        for (int i = 0; i < kAbandoned; ++i) {
            last_ = vln_bt_begin(kPurgeTransaction, nullptr);
            if (last_ == nullptr || vln_exitcall_begin(last_, kPurgeBackend) == nullptr) {
                return;
            }
        }
        ready_ = true;
    }
    ~AbandonedRequests() { vln_sdk_term(); }

    bool ready() const { return ready_; }
    // Whether the last request begun is still held: the purge takes the oldest first.
    bool lastHeld() const {
        vln::sdk::IAgent* agent = vln::sdk::getGlobalContext().getDefaultAgent();
        return agent != nullptr && agent->hasBusinessTransaction(last_);
    }

private:
    ControllerStandIn standIn_;
    vln::test::TempDirectory logDirectory_;
    vln_bt_handle last_ = nullptr;
    bool ready_ = false;
};

void BM_PurgeAbandoned(benchmark::State& state) {
    for (auto _ : state) {
        AbandonedRequests requests;
        if (!requests.ready()) {
            state.SkipWithError("the agent did not take the requests");
            return;
        }
        actionRuns().clear();
        const Instant shifted = std::chrono::steady_clock::now();
        shiftedClock().shift(kAgeShift);
        while (requests.lastHeld() && std::chrono::steady_clock::now() - shifted < kPurgeWaitBound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const Instant gone = std::chrono::steady_clock::now();
        if (requests.lastHeld()) {
            state.SkipWithError("the requests were not purged in time");
            return;
        }
        // Every run that ended before the last request went has been recorded by now or soon after.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto actions = actionRuns().snapshot();
        const auto purge = actions.find(kPurgeAction);
        if (purge == actions.end() || purge->second.runs.empty()) {
            state.SkipWithError("no purge run was recorded");
            return;
        }
        const Instant purgeBegan = purge->second.runs.front().begin;
        double longestPurgeRun = 0;
        for (const auto& run : purge->second.runs) {
            if (run.begin <= gone) {
                longestPurgeRun = std::max(longestPurgeRun, millisBetween(run.begin, run.end));
            }
        }
        double lateness = 0;
        double uploadGap = 0;
        for (const auto& [name, action] : actions) {
            if (name == kPurgeAction || action.period.count() == 0) {
                continue;
            }
            for (std::size_t i = 1; i < action.runs.size(); ++i) {
                const auto& previous = action.runs[i - 1];
                const auto& run = action.runs[i];
                if (run.begin < purgeBegan || previous.end > gone) {
                    continue;
                }
                lateness = std::max(lateness, millisBetween(previous.end + action.period, run.begin));
                if (name == kSnapshotUpload) {
                    uploadGap = std::max(uploadGap, millisBetween(previous.begin, run.begin));
                }
            }
        }
        state.counters["purge_ms"] = millisBetween(purgeBegan, gone);
        state.counters["purge_runs"] = static_cast<double>(purge->second.runs.size());
        state.counters["purge_longest_run_ms"] = longestPurgeRun;
        state.counters["action_lateness_ms"] = lateness;
        state.counters["upload_gap_ms"] = uploadGap;
    }
}
BENCHMARK(BM_PurgeAbandoned)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TermWithOpenRequests(benchmark::State& state) {
    for (auto _ : state) {
        auto requests = std::make_unique<AbandonedRequests>();
        if (!requests->ready()) {
            state.SkipWithError("the agent did not take the requests");
            return;
        }
        const Instant begin = std::chrono::steady_clock::now();
        vln_sdk_term();
        const Instant end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        state.counters["term_ms"] = millisBetween(begin, end);
        requests.reset();
    }
}
BENCHMARK(BM_TermWithOpenRequests)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
