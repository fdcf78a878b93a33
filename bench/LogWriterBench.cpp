// How fast a file logger's writer thread writes its lines: each iteration queues a batch of
// 100-byte lines that the queue holds whole (it drops nothing) and waits until the writer has
// written them all (the logging core's flush). The counter: lines written per second. The files
// go to a fresh folder under the system's temporary directory, rotated at 5 MB, 10 kept.

#include <stdlib.h>

#include <string>

#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>
#include <boost/log/core.hpp>

#include "sdk/Config.h"
#include "sdk/ContextualLogger.h"

namespace {

constexpr int kLinesPerBatch = 2000;

void BM_FileWriterLines(benchmark::State& state) {
    std::string folder = (boost::filesystem::temp_directory_path() / "vln-log-writer-XXXXXX").string();
    if (::mkdtemp(&folder[0]) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    {
        vln::sdk::LoggingConfig config;
        config.logDir = folder;
        config.maxNumFiles = 10;
        config.maxFileSizeBytes = 5 << 20;
        config.level = vln::agent::LogLevel::INFO;
        const vln::sdk::ContextualLogger logger("bench", config);
        // With the time stamp, level and channel, a line of 100 bytes.
        const std::string text(60, 'x');
        for (auto _ : state) {
            for (int i = 0; i < kLinesPerBatch; ++i) {
                logger.log("Agent", "bench", vln::agent::LogLevel::INFO, text);
            }
            boost::log::core::get()->flush();
        }
        state.counters["lines_per_second"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * kLinesPerBatch, benchmark::Counter::kIsRate);
    }
    boost::filesystem::remove_all(folder);
}
BENCHMARK(BM_FileWriterLines)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
