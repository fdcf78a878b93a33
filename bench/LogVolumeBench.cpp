// How many lines the log takes at the default INFO level under a load whose every request could
// write one: a real agent on manual time, switched on by the tests' controller stand-in, which
// answers nothing else (so no transaction ever registers, and every snapshot upload fails and
// its snapshots are dropped once the queue is full). For two minutes it runs 10,000 requests a
// second, each with a call to a declared database and an error, every tenth with a snapshot
// asked for, under as many names as the argument: 40 stay within the transaction limit (50 by
// default), 100 go beyond it. The counters: the lines in the log files per second of those
// minutes, and the lines the per-pattern limits held back, as their summary lines count them
// (a pattern's count of one minute is written with its first line of the next).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ManualTimeAgent.h"
#include "sdk/Context.h"
#include "sdk/NativeAgent.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/ManualTime.h"
#include "tests/support/OrderRequest.h"
#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace {

constexpr int kLogVolumeInitWaitMillis = 20000;
constexpr int kLogVolumeSeconds = 120;
constexpr int kLogVolumeRequestsPerSecond = 10000;
constexpr int kLogVolumeSnapshotEvery = 10;

struct LogVolume {
    double lines = 0;
    double heldBack = 0;
};

// Every line of every file under the directory, and the sum of the held-back counts.
LogVolume logVolumeIn(const std::string& directory) {
    static const std::regex heldBackLine("Held back ([0-9]+) lines like");
    LogVolume volume;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream file(entry.path());
        for (std::string line; std::getline(file, line);) {
            ++volume.lines;
            std::smatch count;
            if (std::regex_search(line, count, heldBackLine)) {
                volume.heldBack += std::stod(count[1].str());
            }
        }
    }
    return volume;
}

void BM_LogLinesAtTenThousandRequestsPerSecond(benchmark::State& state) {
    for (auto _ : state) {
        vln::test::ManualTime time;
        vln::test::ControllerStandIn standIn;
        vln::test::TempDirectory logDirectory;
        if (const char* failure = vln::bench::startOrderAgentOnManualTime(
                time, standIn, logDirectory.path(), VLN_LOG_LEVEL_INFO, kLogVolumeInitWaitMillis)) {
            state.SkipWithError(failure);
            return;
        }
        const int names = static_cast<int>(state.range(0));
        for (int second = 0; second < kLogVolumeSeconds; ++second) {
            for (int i = 0; i < kLogVolumeRequestsPerSecond; ++i) {
                const std::string name = "checkout-" + std::to_string(i % names);
                vln::test::runOrderRequest(name.c_str(), nullptr, i % kLogVolumeSnapshotEvery == 0);
            }
            time.advance(std::chrono::seconds(1));
        }
        vln_sdk_term();
        vln::sdk::getGlobalContext().setAgentFactory(vln::sdk::nativeAgentFactory());
        const LogVolume volume = logVolumeIn(logDirectory.path());
        state.counters["lines_per_second"] = volume.lines / kLogVolumeSeconds;
        state.counters["held_back_per_second"] = volume.heldBack / kLogVolumeSeconds;
    }
}
BENCHMARK(BM_LogLinesAtTenThousandRequestsPerSecond)->Arg(40)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
