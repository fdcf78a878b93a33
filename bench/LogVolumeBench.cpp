// How many lines the log takes at the default INFO level under a load whose every request could
// write one: a real agent on manual time, switched on by the tests' controller stand-in, which
// answers nothing else (so no transaction ever registers, and every snapshot upload fails and
// its snapshots are dropped once the queue is full). For two minutes it runs 10,000 requests a
// second, each with a call to a declared database and an error, every tenth with a snapshot
// asked for, under as many names as the first argument: 40 stay within the transaction limit (50
// by default), 100 go beyond it, and under 1 every error after the minute's second is refused its
// snapshot by the transaction's own quota. With the second argument 1 the load is also hostile
// and runs seven minutes: every tenth request comes with a malformed or oversized correlation
// header, and in the first minute every hundredth is begun with its call and never ended, so that
// the purge drops them from minute five. The counters: the lines in the log files per second of
// the run, and the lines the per-pattern limits held back, as their summary lines count them (a
// pattern's count of one minute is written with its first line of the next).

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
constexpr int kLogVolumeHostileSeconds = 420;
constexpr int kLogVolumeRequestsPerSecond = 10000;
constexpr int kLogVolumeSnapshotEvery = 10;
constexpr int kLogVolumeHeaderEvery = 10;
constexpr int kLogVolumeAbandonEvery = 100;
constexpr int kLogVolumeAbandonSeconds = 60;

// What a hostile caller sends: add ids and another account's application that are no numbers,
// and a header longer than any taken.
const std::string& hostileHeader(int request) {
    static const std::string headers[] = {
        "appId=3*btid=5*tcip=3,x",
        "appId=3*btid=5*cidfrom=1*cidto=Exacct-2:x*etypeorder=HTTP",
        "appId=3*btid=5*x=" + std::string(16 * 1024, 'a'),
    };
    return headers[(request / kLogVolumeHeaderEvery) % 3];
}

// A request the host begins with its call and never ends.
void abandonOrderRequest(const char* name) {
    vln_bt_handle bt = vln_bt_begin(name, nullptr);
    vln_exitcall_begin(bt, "orders-db");
}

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
        const bool hostile = state.range(1) != 0;
        const int seconds = hostile ? kLogVolumeHostileSeconds : kLogVolumeSeconds;
        for (int second = 0; second < seconds; ++second) {
            for (int i = 0; i < kLogVolumeRequestsPerSecond; ++i) {
                const std::string name = "checkout-" + std::to_string(i % names);
                if (hostile && second < kLogVolumeAbandonSeconds && i % kLogVolumeAbandonEvery == 7) {
                    abandonOrderRequest(name.c_str());
                    continue;
                }
                const char* header = hostile && i % kLogVolumeHeaderEvery == 5 ? hostileHeader(i).c_str() : nullptr;
                vln::test::runOrderRequest(name.c_str(), header, i % kLogVolumeSnapshotEvery == 0);
            }
            time.advance(std::chrono::seconds(1));
        }
        vln_sdk_term();
        vln::sdk::getGlobalContext().setAgentFactory(vln::sdk::nativeAgentFactory());
        const LogVolume volume = logVolumeIn(logDirectory.path());
        state.counters["lines_per_second"] = volume.lines / seconds;
        state.counters["held_back_per_second"] = volume.heldBack / seconds;
    }
}
BENCHMARK(BM_LogLinesAtTenThousandRequestsPerSecond)
    ->Args({40, 0})
    ->Args({100, 0})
    ->Args({1, 1})
    ->Args({40, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
