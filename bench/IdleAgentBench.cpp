// What an idle agent costs its host: a real agent on the system's time and threads, switched
// on by the tests' controller stand-in, with no application call for one real minute. The
// counter is the process's CPU time (user and system, every thread: the agent's schedulers,
// the HTTP workers and the stand-in's answers to the minute's polls) over that minute.

#include <sys/resource.h>

#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/StandInAgentConfig.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace {

using vln::test::ControllerStandIn;

constexpr int kInitWaitMillis = 20000;
constexpr std::chrono::minutes kIdleTime{1};

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_IdleAgentCpu(benchmark::State& state) {
    for (auto _ : state) {
        ControllerStandIn standIn;
        vln::test::TempDirectory logDirectory;
        vln_config* config = vln::bench::standInAgentConfig(standIn, logDirectory.path(), VLN_LOG_LEVEL_INFO);
        vln_config_set_init_timeout_ms(config, kInitWaitMillis);
        if (vln_sdk_init(config) != 0) {
            state.SkipWithError("the SDK did not start");
            return;
        }
        const double before = processCpuSeconds();
        std::this_thread::sleep_for(kIdleTime);
        const double used = processCpuSeconds() - before;
        vln_sdk_term();
        state.counters["cpu_ms_per_idle_minute"] = used * 1000.0;
        state.counters["cpu_share_percent"] = used * 100.0 / 60.0;
    }
}
BENCHMARK(BM_IdleAgentCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
