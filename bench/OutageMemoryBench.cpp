// How much the process grows while the controller is away and the application keeps a high
// rate of work: a real agent on manual time, switched on by the tests' controller stand-in,
// which then stops (connections refused). Each minute of outage runs transactions under many
// names with a database call and an error, forced snapshots, custom events and metric values
// under new names. The counters give the resident set at the outage's start, after its first
// ten minutes (every queue should be full by then) and at its end, and the heap in use by
// then: once the queues are at their bounds, the growth from the tenth minute to the last
// should be next to none.

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ManualTimeAgent.h"
#include "bench/ProcessMemory.h"
#include "sdk/Context.h"
#include "sdk/NativeAgent.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/ManualTime.h"
#include "tests/support/OrderRequest.h"
#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace {

using vln::bench::heapInUseMegabytes;
using vln::bench::residentMegabytes;
using vln::test::ControllerStandIn;

constexpr int kInitWaitMillis = 20000;
constexpr int kOutageMinutes = 40;
constexpr int kTransactionsPerMinute = 20000;
constexpr int kTransactionNames = 2000;
constexpr int kEventsPerMinute = 2000;
constexpr int kNewMetricsPerMinute = 1000;

void oneMinuteOfWork(int minute) {
    for (int i = 0; i < kTransactionsPerMinute; ++i) {
        const std::string name = "checkout-" + std::to_string(i % kTransactionNames);
        vln::test::runOrderRequest(name.c_str(), nullptr, i % 10 == 0);
    }
    for (int i = 0; i < kEventsPerMinute; ++i) {
        vln_custom_event_end(vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_WARNING, "deploy", "outage"));
    }
    for (int i = 0; i < kNewMetricsPerMinute; ++i) {
        const std::string path = "Custom Metrics|Outage|m" + std::to_string(minute) + "-" + std::to_string(i);
        vln_custom_metric_add(nullptr, path.c_str(), VLN_TIME_ROLLUP_TYPE_SUM, VLN_CLUSTER_ROLLUP_TYPE_COLLECTIVE,
                              VLN_HOLE_HANDLING_TYPE_REGULAR_COUNTER);
        vln_custom_metric_report(nullptr, path.c_str(), i);
    }
}

void BM_OutageMemoryGrowth(benchmark::State& state) {
    for (auto _ : state) {
        vln::test::ManualTime time;
        auto standIn = std::make_unique<ControllerStandIn>();
        vln::test::TempDirectory logDirectory;
        if (const char* failure = vln::bench::startOrderAgentOnManualTime(time, *standIn, logDirectory.path(),
                                                                          VLN_LOG_LEVEL_ERROR, kInitWaitMillis)) {
            state.SkipWithError(failure);
            return;
        }
        standIn.reset();  // the controller is gone: connections refused from here on

        const double atStart = residentMegabytes();
        double atTenMinutes = atStart;
        double heapAtTenMinutes = heapInUseMegabytes();
        for (int minute = 1; minute <= kOutageMinutes; ++minute) {
            oneMinuteOfWork(minute);
            for (int step = 0; step < 6; ++step) {
                time.advance(std::chrono::seconds(10));
            }
            if (minute == 10) {
                atTenMinutes = residentMegabytes();
                heapAtTenMinutes = heapInUseMegabytes();
            }
        }
        const double atEnd = residentMegabytes();
        const double heapAtEnd = heapInUseMegabytes();
        vln_sdk_term();
        vln::sdk::getGlobalContext().setAgentFactory(vln::sdk::nativeAgentFactory());
        state.counters["rss_start_MiB"] = atStart;
        state.counters["rss_10min_MiB"] = atTenMinutes;
        state.counters["rss_end_MiB"] = atEnd;
        state.counters["rss_growth_10min_to_end_MiB"] = atEnd - atTenMinutes;
        state.counters["heap_10min_MiB"] = heapAtTenMinutes;
        state.counters["heap_growth_10min_to_end_MiB"] = heapAtEnd - heapAtTenMinutes;
    }
}
BENCHMARK(BM_OutageMemoryGrowth)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
