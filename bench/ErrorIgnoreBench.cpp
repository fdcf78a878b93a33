// What the controller's error-ignore patterns cost each error the application reports: every
// error's message is tested against every pattern kept from the configuration. The patterns are
// compiled when the configuration is applied, so the cost per error grows with the searches
// alone, never with a compilation.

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

void BM_IgnoredExceptionTest(benchmark::State& state) {
    vln::agent::NullLogger logger;
    ErrorRegistry registry(logger);
    registry.updateConfiguration(withRegexPatterns(static_cast<int>(state.range(0))));
    const std::string message = "connection reset by peer while reading the order service's answer";
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry.isIgnoredException(message));
    }
}
BENCHMARK(BM_IgnoredExceptionTest)->Arg(0)->Arg(1000);

}  // namespace
