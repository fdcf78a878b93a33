// How long application threads wait behind a configuration answer. A real agent on manual time
// against the controller stand-in over loopback is switched on by a plain registration; four
// application threads then begin and end transactions without pause, timing every vln_bt_begin,
// while the bench lets the agent's clock reach four polls: answered with the registration alone,
// with the registration and 1,000 business transactions of the tier, with the registration alone
// again, and with the registration and an error configuration of 100,000 ignore patterns. Each answer is held by the
// stand-in until the burst of the minute's timed actions, which manual time runs back to back, is over, so that a phase
// times the answer's receipt, parse and apply alone. The stand-in accepts the minute's uploads as the controller does:
// five failed uploads in a row would have the agent skip the next poll, and the phase would time no answer. Counters,
// in microseconds, the longest begin of any thread in a phase: longest_begin_idle_us over a quiet stretch, then
// longest_begin_plain_poll_us, longest_begin_1000_bt_poll_us, longest_begin_later_plain_poll_us and
// longest_begin_100000_patterns_poll_us. After the last answer, in MB: the process's resident set
// (rss_mb_after_patterns), what the allocator has handed out (heap_in_use_mb_after_patterns) and
// what it keeps free in its arenas (heap_free_kept_mb_after_patterns), each also before that
// answer (..._before_patterns).

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "ErrorMonitor.pb.h"
#include "bench/StandInAgentConfig.h"
#include "sdk/Context.h"
#include "sdk/NativeAgent.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/ManualTime.h"
#include "tests/support/MetricRegistrationAnswer.h"
#include "tests/support/RegistrationAnswer.h"
#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace {

using vln::test::ControllerStandIn;
using vln::test::StandInResponse;

const char* const kApplyConfigPath = "/controller/instance/44/applicationConfiguration_PB_2";
const char* const kMetricRegistrationPath = "/controller/rest/v1/appagent/33/metrics";
const char* const kMetricDataPath = "/controller/instance/44/metrics_PB_2";
const char* const kEventDataPath = "/controller/instance/44/events_PB_2";
const char* const kSnapshotDataPath = "/controller/instance/44/snapshotdata_PB_2";
const char* const kObjectsRegistrationPath = "/controller/instance/44/btregistration_PB_2";
constexpr int kApplyThreads = 4;
constexpr int kListedTransactions = 1000;
constexpr int kListedPatterns = 100000;
constexpr std::chrono::seconds kPollPeriod{60};
// Long enough for an answer over loopback to be parsed and applied on a loaded machine.
constexpr std::chrono::milliseconds kApplyWindow{500};

// The registration and the tier's transactions "listed-0" to "listed-<count - 1>".
velanor::pb::Agent::AgentConfigResponse answerListing(int count) {
    velanor::pb::Agent::AgentConfigResponse answer = vln::test::registrationAnswer();
    for (int i = 0; i < count; ++i) {
        auto* transaction = answer.add_businesstransactions();
        transaction->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(1000 + i);
        transaction->set_entrypointtype("WEB");
        transaction->set_internalname("listed-" + std::to_string(i));
        transaction->set_componentid(22);
    }
    return answer;
}

// The registration and an error configuration whose ignore patterns are the regular expressions
// "^ignored error number <i>$", i from 0 to count - 1.
velanor::pb::Agent::AgentConfigResponse answerIgnoring(int count) {
    velanor::pb::Agent::AgentConfigResponse answer = vln::test::registrationAnswer();
    auto* errors = answer.mutable_errorconfiguration();
    for (int i = 0; i < count; ++i) {
        auto* pattern = errors->add_ignoreexceptionmsgpatterns();
        pattern->set_matchtype("REGEX");
        pattern->set_matchpattern("^ignored error number " + std::to_string(i) + "$");
    }
    return answer;
}

// What the process holds, in MB: its resident set, and of the allocator's arenas the bytes handed
// out and the bytes kept free.
struct MemoryFigures {
    double residentMb = 0;
    double heapInUseMb = 0;
    double heapFreeKeptMb = 0;
};

MemoryFigures memoryFigures() {
    constexpr double kMb = 1024.0 * 1024.0;
    MemoryFigures figures;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            figures.residentMb = std::stod(line.substr(6)) / 1024.0;
        }
    }
    const struct mallinfo2 info = mallinfo2();
    figures.heapInUseMb = static_cast<double>(info.uordblks + info.hblkhd) / kMb;
    figures.heapFreeKeptMb = static_cast<double>(info.fordblks) / kMb;
    return figures;
}

// Accepts every upload of a minute: metric registrations (no path is given an id, so none is
// uploaded), metric values, events, snapshots and transaction registrations.
void acceptUploads(ControllerStandIn& standIn) {
    standIn.respond(kMetricRegistrationPath, StandInResponse::protobuf(vln::test::metricRegistrationAnswer({})));
    velanor::pb::Agent::MetricDataResponse metricData;
    metricData.set_controllertimestamp(1'600'000'000'000);
    metricData.set_issuccess(true);
    standIn.respond(kMetricDataPath, StandInResponse::protobuf(metricData));
    velanor::pb::Agent::EventDataResponse events;
    events.set_issuccess(true);
    standIn.respond(kEventDataPath, StandInResponse::protobuf(events));
    velanor::pb::Agent::SnapshotDataResponse snapshots;
    snapshots.set_issuccess(true);
    standIn.respond(kSnapshotDataPath, StandInResponse::protobuf(snapshots));
    velanor::pb::Agent::Objects::RegistrationResponse objects;
    objects.set_issuccess(true);
    standIn.respond(kObjectsRegistrationPath, StandInResponse::protobuf(objects));
}

// The longest begin of each phase, over every application thread.
class BeginTimes {
public:
    enum Phase { kSettling, kIdle, kPlainPoll, kLargePoll, kLaterPlainPoll, kPatternsPoll, kPhases };

    void record(Phase phase, std::chrono::nanoseconds taken) {
        std::atomic<std::int64_t>& longest = longest_[phase];
        std::int64_t seen = longest.load();
        while (taken.count() > seen && !longest.compare_exchange_weak(seen, taken.count())) {
        }
    }
    double longestMicros(Phase phase) const { return static_cast<double>(longest_[phase].load()) / 1000.0; }

private:
    std::atomic<std::int64_t> longest_[kPhases] = {};
};

// Lets the agent's clock reach its next poll, holds the answer until the timed actions of that
// minute have run, then times the phase while the answer is applied. False when the poll never
// reached the stand-in: the phase then timed no answer. The application threads pause while the
// clock jumps: the minute's slow-request firings, a millisecond apart, each take real time, and
// requests begun meanwhile would keep falling due inside the same minute.
bool pollAndApply(ControllerStandIn& standIn, vln::test::ManualTime& time, BeginTimes::Phase timed,
                  const velanor::pb::Agent::AgentConfigResponse& answer, std::atomic<int>& phase,
                  std::atomic<bool>& paused) {
    const auto gate = std::make_shared<vln::test::StandInGate>();
    standIn.respondOnce(kApplyConfigPath, StandInResponse::protobuf(answer).heldBy(gate));
    phase = BeginTimes::kSettling;
    paused = true;
    time.advance(kPollPeriod);
    const bool held = gate->waitUntilHolding(1);
    paused = false;
    phase = timed;
    gate->release();
    std::this_thread::sleep_for(kApplyWindow);
    phase = BeginTimes::kSettling;
    return held;
}

void BM_BeginWhileConfigApplies(benchmark::State& state) {
    for (auto _ : state) {
        ControllerStandIn standIn;
        acceptUploads(standIn);
        vln::test::TempDirectory logDirectory;
        vln::test::ManualTime time;
        vln::sdk::getGlobalContext().setAgentFactory(vln::sdk::nativeAgentFactory(time.timeSource()));
        // The stand-in answers every poll with the registration alone unless told otherwise. From
        // WARN: a transaction not yet registered writes an INFO line a request.
        vln_config* config = vln::bench::standInAgentConfig(standIn, logDirectory.path(), VLN_LOG_LEVEL_WARN);
        if (vln_sdk_init(config) != 0) {
            state.SkipWithError("the SDK did not start");
            return;
        }
        time.advance(std::chrono::milliseconds(30));
        if (!vln::sdk::getGlobalContext().waitUntilReady(10000)) {
            vln_sdk_term();
            state.SkipWithError("the agent was not switched on");
            return;
        }

        BeginTimes times;
        std::atomic<int> phase{BeginTimes::kSettling};
        std::atomic<bool> running{true};
        std::atomic<bool> paused{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kApplyThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::string name = "checkout-" + std::to_string(t);
                while (running.load()) {
                    if (paused.load()) {
                        std::this_thread::yield();
                        continue;
                    }
                    const int current = phase.load();
                    const auto begin = std::chrono::steady_clock::now();
                    vln_bt_handle bt = vln_bt_begin(name.c_str(), nullptr);
                    const auto taken = std::chrono::steady_clock::now() - begin;
                    // A begin the end of a phase overtook waited for what came after it: the
                    // next minute's timed actions, whose exclusive holds follow each other for
                    // seconds on manual time.
                    const int after = phase.load();
                    times.record(static_cast<BeginTimes::Phase>(after == current ? current : BeginTimes::kSettling),
                                 taken);
                    vln_bt_end(bt);
                }
            });
        }
        // Every thread's transaction is known to the agent before anything is timed.
        std::this_thread::sleep_for(kApplyWindow);
        phase = BeginTimes::kIdle;
        std::this_thread::sleep_for(kApplyWindow);

        // The burst of a minute's timed actions on manual time runs with the answer held back,
        // outside the phase timed: a phase covers the answer's receipt, parse and apply alone.
        const bool polled =
            pollAndApply(standIn, time, BeginTimes::kPlainPoll, vln::test::registrationAnswer(), phase, paused) &&
            pollAndApply(standIn, time, BeginTimes::kLargePoll, answerListing(kListedTransactions), phase, paused) &&
            pollAndApply(standIn, time, BeginTimes::kLaterPlainPoll, vln::test::registrationAnswer(), phase, paused);
        const MemoryFigures before = memoryFigures();
        const bool patternsPolled = polled && pollAndApply(standIn, time, BeginTimes::kPatternsPoll,
                                                           answerIgnoring(kListedPatterns), phase, paused);
        const MemoryFigures after = memoryFigures();

        running = false;
        for (std::thread& thread : threads) {
            thread.join();
        }
        vln_sdk_term();
        vln::sdk::getGlobalContext().setAgentFactory(vln::sdk::nativeAgentFactory());
        if (!patternsPolled) {
            state.SkipWithError("a poll did not reach the stand-in");
            return;
        }
        state.counters["longest_begin_idle_us"] = times.longestMicros(BeginTimes::kIdle);
        state.counters["longest_begin_plain_poll_us"] = times.longestMicros(BeginTimes::kPlainPoll);
        state.counters["longest_begin_1000_bt_poll_us"] = times.longestMicros(BeginTimes::kLargePoll);
        state.counters["longest_begin_later_plain_poll_us"] = times.longestMicros(BeginTimes::kLaterPlainPoll);
        state.counters["longest_begin_100000_patterns_poll_us"] = times.longestMicros(BeginTimes::kPatternsPoll);
        state.counters["rss_mb_before_patterns"] = before.residentMb;
        state.counters["heap_in_use_mb_before_patterns"] = before.heapInUseMb;
        state.counters["heap_free_kept_mb_before_patterns"] = before.heapFreeKeptMb;
        state.counters["rss_mb_after_patterns"] = after.residentMb;
        state.counters["heap_in_use_mb_after_patterns"] = after.heapInUseMb;
        state.counters["heap_free_kept_mb_after_patterns"] = after.heapFreeKeptMb;
    }
}
BENCHMARK(BM_BeginWhileConfigApplies)->Iterations(1)->Repetitions(8)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
