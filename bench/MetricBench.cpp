/*
 * Times single reports into a metric definition and into the percentile estimator. Each benchmark
 * builds its object before the timed loop, so construction stays out of the result, and then feeds
 * that one object on every iteration, so its state carries over from report to report. The inputs
 * come from a running counter, which makes them vary cheaply and repeat identically between runs.
 */
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/core/NullLogger.h"
#include "agent/metrics/ExtendedPSquareAccumulator.h"
#include "agent/metrics/MetricDefinition.h"

namespace {

using vln::agent::ExtendedPSquareAccumulator;
using vln::agent::MetricAggregatorType;
using vln::agent::MetricClusterRollupType;
using vln::agent::MetricHoleHandlingType;
using vln::agent::MetricTimeRollupType;
using vln::agent::metrics::MetricDefinition;

MetricDefinition makeDefinition(MetricAggregatorType aggregator, const vln::agent::Logger& logger) {
    return MetricDefinition(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                            MetricHoleHandlingType::REGULAR_COUNTER, aggregator, logger);
}

// One report into a metric of the given aggregator (range 0: AVERAGE, 2: SUM).
void BM_MetricReport(benchmark::State& state) {
    const vln::agent::NullLogger logger;
    // The argument is cast unchecked, so the numbers registered below must follow the enum's
    // values if those change.
    MetricDefinition definition = makeDefinition(static_cast<MetricAggregatorType>(state.range(0)), logger);
    std::int64_t value = 0;
    for (auto _ : state) {
        // The mask cycles the values through 0 to 1023: report 1024 sends 1023 and the next sends
        // 0 again.
        definition.report(value++ & 1023);
    }
    // Reading the result after the loop keeps the compiler from discarding the reports as unused
    // work.
    benchmark::DoNotOptimize(definition.metric().reportCount());
}
BENCHMARK(BM_MetricReport)->Arg(0)->Arg(2);

void BM_MetricAggregatedReport(benchmark::State& state) {
    const vln::agent::NullLogger logger;
    MetricDefinition definition = makeDefinition(MetricAggregatorType::AVERAGE, logger);
    std::int64_t value = 0;
    for (auto _ : state) {
        definition.aggregatedReport(value++ & 1023, 4);
    }
    benchmark::DoNotOptimize(definition.metric().reportCount());
}
BENCHMARK(BM_MetricAggregatedReport);

// One response time into the percentile estimator; range 0 is the number of percentiles.
void BM_PercentileReport(benchmark::State& state) {
    const std::vector<unsigned short> all = {50, 75, 90, 95, 99, 100};
    // Takes the first entries of the list, so 4 gives 50, 75, 90 and 95; an argument above 6 would
    // read past its end.
    ExtendedPSquareAccumulator accumulator(std::vector<unsigned short>(all.begin(), all.begin() + state.range(0)));
    long value = 0;
    for (auto _ : state) {
        // Scatters the values instead of sending them in rising order: 0, 2919, 838, 3757. As 7919
        // and 5000 share no factor, 5000 reports in a row cover 0 to 4999 once each.
        accumulator.report((value++ * 7919) % 5000);
    }
    benchmark::DoNotOptimize(accumulator.count());
}
BENCHMARK(BM_PercentileReport)->Arg(1)->Arg(4)->Arg(6);

}  // namespace
