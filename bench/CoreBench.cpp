#include <string>

#include <benchmark/benchmark.h>

#include "agent/core/Guid.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/NullLogger.h"
#include "agent/core/Utf8String.h"

namespace {

using vln::agent::AGENT_CHANNEL;
using vln::agent::LogLevel;

// A log statement whose level is filtered out: one shouldLog call, nothing formatted.
void BM_FilteredLogStatement(benchmark::State& state) {
    const vln::agent::NullLogger logger;
    int value = 0;
    for (auto _ : state) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::DEBUG) << "transaction " << value << " started";
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_FilteredLogStatement);

std::string mixedText(std::size_t bytes) {
    // ASCII, two-, three- and four-byte characters in turn.
    const std::string unit = "name-\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80|";
    std::string text;
    while (text.size() + unit.size() <= bytes) {
        text += unit;
    }
    return text;
}

void BM_Utf8IsValidAscii(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(vln::agent::utf8::isValid(text));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Utf8IsValidAscii)->Arg(32)->Arg(1024);

void BM_Utf8IsValidMixed(benchmark::State& state) {
    const std::string text = mixedText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(vln::agent::utf8::isValid(text));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Utf8IsValidMixed)->Arg(32)->Arg(1024);

void BM_Utf8StringFromCString(benchmark::State& state) {
    for (auto _ : state) {
        vln::agent::utf8::string name("/checkout/cart/items");
        benchmark::DoNotOptimize(name.data().data());
    }
}
BENCHMARK(BM_Utf8StringFromCString);

// The bytes of a request's GUID from the calling thread's stream. A fixed count of calls, so that
// callgrind counts the same work in every build (the first call keys the stream, and every
// refill of the stream's blocks weighs in at its share).
void BM_GenerateGuidBytes(benchmark::State& state) {
    const vln::agent::NullLogger logger;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vln::agent::generateGuidBytes(logger));
    }
}
BENCHMARK(BM_GenerateGuidBytes);
BENCHMARK(BM_GenerateGuidBytes)->Name("BM_GenerateGuidBytes/Counted")->Iterations(100000);

}  // namespace
