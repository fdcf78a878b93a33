// Requests of a transaction that the controller has configured with slow thresholds, through the
// C interface of a real agent switched on by the tests' controller stand-in: every request is
// watched by the slow-request checker from its start. The first benches time begin+end on 1 to 4
// threads; the last has four threads call without pause for a while (VLN_BENCH_SECONDS, 90 by
// default), every 64th request with an error, and gives the resident set after the first seconds
// and at the end: requests that ended must leave nothing behind, so the two should be a few MB
// apart whatever the rate.

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "AppAgentConfigRequest.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "bench/ProcessMemory.h"
#include "bench/StandInAgentConfig.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/RegistrationAnswer.h"
#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace {

using vln::bench::heapInUseMegabytes;
using vln::bench::residentMegabytes;
using vln::test::ControllerStandIn;
using vln::test::StandInResponse;

const char* const kFirstConfigPath = "/controller/instance/0/applicationConfiguration_PB_2";
const char* const kConfigPath = "/controller/instance/44/applicationConfiguration_PB_2";
const char* const kTransaction = "checkout";
constexpr int kInitWaitMillis = 20000;
constexpr int kCountedIterations = 20000;
// The slow threshold that the controller gives; requests end long before it.
constexpr int kSlowThresholdMillis = 1000;
constexpr int kSettleSeconds = 5;
constexpr int kDefaultCallingSeconds = 90;
constexpr long long kErrorEvery = 64;

// The answer to the node's registration and polls, which knows the transaction and gives it static thresholds.
velanor::pb::Agent::AgentConfigResponse withSlowThresholds() {
    velanor::pb::Agent::AgentConfigResponse answer = vln::test::registrationAnswer();
    auto* known = answer.add_businesstransactions();
    known->set_internalname(kTransaction);
    known->set_entrypointtype("WEB");
    known->set_componentid(22);
    known->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(7);
    auto* entry = answer.mutable_btconfigurations()->add_configurations();
    entry->set_btid(7);
    auto* thresholds = entry->mutable_configuration()->mutable_requestthresholds();
    thresholds->mutable_startingnodeslowthreshold()->set_evaluationtype("STATIC");
    thresholds->mutable_startingnodeslowthreshold()->set_staticthresholdinmillis(kSlowThresholdMillis);
    thresholds->mutable_startingnodeextremelyslowthreshold()->set_evaluationtype("STATIC");
    thresholds->mutable_startingnodeextremelyslowthreshold()->set_staticthresholdinmillis(5 * kSlowThresholdMillis);
    return answer;
}

// The stand-in and the agent it switched on, made once for the whole run.
class ConfiguredAgent {
public:
    ConfiguredAgent() {
        vln_config* config = vln::bench::standInAgentConfig(standIn_, logDirectory_.path(), VLN_LOG_LEVEL_WARN);
        const auto configured = StandInResponse::protobuf(withSlowThresholds());
        standIn_.respond(kFirstConfigPath, configured);
        standIn_.respond(kConfigPath, configured);
        vln_config_set_init_timeout_ms(config, kInitWaitMillis);
        ready_ = vln_sdk_init(config) == 0;
    }

    ~ConfiguredAgent() { vln_sdk_term(); }

    bool ready() const { return ready_; }

private:
    ControllerStandIn standIn_;
    vln::test::TempDirectory logDirectory_;
    bool ready_ = false;
};

bool agentReady() {
    static const ConfiguredAgent agent;
    return agent.ready();
}

int callingSeconds() {
    const char* given = std::getenv("VLN_BENCH_SECONDS");
    const int seconds = given == nullptr ? 0 : std::atoi(given);
    return seconds > kSettleSeconds ? seconds : kDefaultCallingSeconds;
}

void beginEnd() {
    vln_bt_handle bt = vln_bt_begin(kTransaction, nullptr);
    benchmark::DoNotOptimize(bt);
    vln_bt_end(bt);
}

// Every 64th request of a thread reports an error, which the error rules and the snapshots of
// the configuration see too.
void beginEndWithErrors(long long calls) {
    vln_bt_handle bt = vln_bt_begin(kTransaction, nullptr);
    if (calls % kErrorEvery == 0) {
        vln_bt_add_error(bt, VLN_LEVEL_ERROR, "order not found", 1);
    }
    vln_bt_end(bt);
}

void BM_SlowThresholdBeginEnd(benchmark::State& state) {
    if (!agentReady()) {
        state.SkipWithError("the agent did not start");
        return;
    }
    for (auto _ : state) {
        beginEnd();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SlowThresholdBeginEnd)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_SlowThresholdBeginEnd)->Name("BM_SlowThresholdBeginEnd/Counted")->Iterations(kCountedIterations);

// Four threads call for the whole time; thread 0 reads the resident set and the heap once the
// first seconds are over and again at the end.
void BM_SlowThresholdMemory(benchmark::State& state) {
    static std::atomic<bool> stop{false};
    if (!agentReady()) {
        state.SkipWithError("the agent did not start");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto settled = start + std::chrono::seconds(kSettleSeconds);
    const auto end = start + std::chrono::seconds(callingSeconds());
    long long calls = 0;
    for (auto _ : state) {
        if (state.thread_index() == 0) {
            stop = false;
            while (std::chrono::steady_clock::now() < settled) {
                beginEndWithErrors(++calls);
            }
            state.counters["rss_settled_mb"] = residentMegabytes();
            state.counters["heap_settled_mb"] = heapInUseMegabytes();
            while (std::chrono::steady_clock::now() < end) {
                beginEndWithErrors(++calls);
            }
            stop = true;
            state.counters["rss_end_mb"] = residentMegabytes();
            state.counters["heap_end_mb"] = heapInUseMegabytes();
        } else {
            while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end) {
                beginEndWithErrors(++calls);
            }
        }
    }
    state.SetItemsProcessed(calls);
}
BENCHMARK(BM_SlowThresholdMemory)->Threads(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
