// What the controller's error-ignore patterns cost each error the application reports. The
// patterns are compiled when the configuration is applied, and a message is searched only by
// the patterns whose certain text it holds pieces of, so the cost per error grows with those
// searches alone, never with a compilation or with the patterns it has nothing in common with.

#include <string>

#include <benchmark/benchmark.h>

#include "agent/core/NullLogger.h"
#include "agent/snapshots/ErrorRegistry.h"

namespace {

using vln::agent::ErrorRegistry;

// Regular expressions that do not match the message, so that every one of them is searched.
ErrorRegistry::ErrorConfiguration withRegexPatterns(int count) {
    ErrorRegistry::ErrorConfiguration configuration;
    for (int i = 0; i < count; ++i) {
        auto* pattern = configuration.add_ignoreexceptionmsgpatterns();
        pattern->set_matchtype("REGEX");
        pattern->set_matchpattern("^ignored error number " + std::to_string(i) + "$");
    }
    return configuration;
}

void testMessage(benchmark::State& state, const std::string& message) {
    vln::agent::NullLogger logger;
    ErrorRegistry registry(logger);
    registry.updateConfiguration(withRegexPatterns(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry.isIgnoredException(message));
    }
}

void BM_IgnoredExceptionTest(benchmark::State& state) {
    testMessage(state, "connection reset by peer while reading the order service's answer");
}
BENCHMARK(BM_IgnoredExceptionTest)->Arg(0)->Arg(1000);

// A message that shares its text with the patterns and still matches none: the patterns filed
// under its pieces are searched.
void BM_IgnoredExceptionTestNearMiss(benchmark::State& state) { testMessage(state, "ignored error number 5000"); }
BENCHMARK(BM_IgnoredExceptionTestNearMiss)->Arg(0)->Arg(1000);

}  // namespace
