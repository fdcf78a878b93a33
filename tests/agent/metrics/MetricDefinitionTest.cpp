/*
 * Checks what a metric definition appends to an upload request when a minute is rolled up, and
 * what it keeps for the next minute. Tests build a definition for one aggregator, mark its metric
 * registered by hand instead of through a registry, report values and compare the five numbers of
 * the appended element. Two ways of rolling up are compared: the plain one skips empty minutes,
 * while the forced one sends them during the metric's first five rollups. Further tests cover
 * unregistered metrics, the fallback for unsupported aggregators, the rollup texts for
 * registration, and percentile metrics that read from a shared accumulator.
 */
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/metrics/ExtendedPSquareAccumulator.h"
#include "agent/metrics/MetricDefinition.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace agent {
namespace metrics {
namespace {

using velanor::pb::Agent::MetricDataRequest;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMetricId = 4711;

// The five numbers of one uploaded element, gathered so that a single comparison covers them and a
// failure prints them together.
struct Values {
    std::int64_t sum;
    std::int64_t count;
    std::int64_t min;
    std::int64_t max;
    std::int64_t current;

    bool operator==(const Values& other) const {
        return sum == other.sum && count == other.count && min == other.min && max == other.max &&
               current == other.current;
    }
};

std::ostream& operator<<(std::ostream& os, const Values& v) {
    return os << "{sum " << v.sum << ", count " << v.count << ", min " << v.min << ", max " << v.max << ", current "
              << v.current << "}";
}

// Checks presence before reading, because a protobuf getter returns 0 for an absent field and a
// missing number would pass for a reported zero. The check does not stop the test, so the values
// are returned either way.
Values valuesOf(const velanor::pb::Agent::Metric& element) {
    EXPECT_TRUE(element.has_sum() && element.has_count() && element.has_min() && element.has_max() &&
                element.has_current());
    return {element.sum(), element.count(), element.min(), element.max(), element.current()};
}

// One report of a value, or an aggregated report of n values.
struct Report {
    std::int64_t value;
    std::int64_t n;
    // Chooses the method to call. A count of 1 could not tell the two apart, since an aggregated
    // report may also have n equal to 1.
    bool aggregated;
};

Report one(std::int64_t value) { return {value, 1, false}; }
Report many(std::int64_t value, std::int64_t n) { return {value, n, true}; }

// Keeps the order of the reports, which matters because the last one decides the current value of
// an average.
void apply(MetricDefinition& definition, const std::vector<Report>& reports) {
    for (const Report& report : reports) {
        if (report.aggregated) {
            definition.aggregatedReport(report.value, report.n);
        } else {
            definition.report(report.value);
        }
    }
}

class MetricDefinitionTest : public ::testing::Test {
protected:
    // Fixes the rollup and hole handling types, so that tests using it differ only in the
    // aggregator. The definition logs to logger_, where AggregatorTest looks for the fallback
    // message.
    MetricDefinition make(MetricAggregatorType aggregator) {
        return MetricDefinition(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                                MetricHoleHandlingType::REGULAR_COUNTER, aggregator, logger_);
    }

    // Sets the id and state directly on the metric, as a registration answer would. Without this a
    // rollup appends nothing and discards the reported values.
    static void markRegistered(MetricDefinition& definition) {
        definition.metric().setId(kMetricId);
        definition.metric().setRegistrationState(MetricRegistrationState::REGISTERED);
    }

    // Rolls the definition up into a fresh request and returns what was appended.
    static MetricDataRequest rollup(MetricDefinition& definition, bool forced) {
        MetricDataRequest request;
        if (forced) {
            definition.forceRollupMetric(request);
        } else {
            definition.rollupMetric(request);
        }
        return request;
    }

    test::CapturingLogger logger_;
};

// One minute of reports and the element it has to produce. The label names the case in failure
// output through the stream operator below.
struct RollupCase {
    const char* label;
    MetricAggregatorType aggregator;
    std::vector<Report> reports;
    Values expected;
};

std::ostream& operator<<(std::ostream& os, const RollupCase& c) { return os << c.label; }

class MetricRollupTest : public MetricDefinitionTest, public ::testing::WithParamInterface<RollupCase> {};

TEST_P(MetricRollupTest, SendsTheMinuteAndStartsAfresh) {
    // Both kinds of rollup have to agree as long as the minute holds reports; they differ only for
    // empty minutes. Each pass builds a new definition, so the forced pass does not inherit
    // anything from the plain one.
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced rollup" : "plain rollup");
        MetricDefinition definition = make(GetParam().aggregator);
        markRegistered(definition);
        apply(definition, GetParam().reports);

        const MetricDataRequest first = rollup(definition, forced);
        // Stops the test here if nothing was appended, because data(0) below needs an element.
        ASSERT_EQ(first.data_size(), 1);
        EXPECT_EQ(first.data(0).metricid(), kMetricId);
        EXPECT_EQ(valuesOf(first.data(0)), GetParam().expected);
        EXPECT_EQ(definition.metric().reportCount(), 0);

        // The next minute describes only its own report.
        definition.report(1);
        // A single report of 1 gives 1 for all five numbers with either aggregator kind. A
        // minimum, maximum or total left over from the first minute would show up here.
        const MetricDataRequest second = rollup(definition, forced);
        ASSERT_EQ(second.data_size(), 1);
        EXPECT_EQ(valuesOf(second.data(0)), (Values{1, 1, 1, 1, 1}));
    }
}

// An average counts reports: 3, 7 and 5 give sum 15, count 3, min 3, max 7 and current 5. A sum
// metric sends its total as one observation: five reports of 2 give 10 with count 1, and 10 again
// as min, max and current. An aggregated report of 12 with n 0 adds nothing to sum or count but
// still moves max and current to 12. Totals wrap in 64 bits: the largest value plus 2 becomes the
// smallest plus 1, and four times 2 to the 62nd becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MetricRollupTest,
    ::testing::Values(
        RollupCase{"average", MetricAggregatorType::AVERAGE, {one(3), one(7), one(5)}, {15, 3, 3, 7, 5}},
        RollupCase{"average of negatives takes its max from them",
                   MetricAggregatorType::AVERAGE,
                   {one(-4), one(-9)},
                   {-13, 2, -9, -4, -9}},
        RollupCase{"average aggregated negative", MetricAggregatorType::AVERAGE, {many(-6, 3)}, {-18, 3, -6, -6, -6}},
        RollupCase{"average aggregated", MetricAggregatorType::AVERAGE, {many(10, 4)}, {40, 4, 10, 10, 10}},
        RollupCase{"average aggregated zero values still observed",
                   MetricAggregatorType::AVERAGE,
                   {one(3), many(12, 0)},
                   {3, 1, 3, 12, 12}},
        RollupCase{"sum", MetricAggregatorType::SUM, {one(2), one(2), one(2), one(2), one(2)}, {10, 1, 10, 10, 10}},
        RollupCase{"sum aggregated", MetricAggregatorType::SUM, {many(3, 4), one(-2)}, {10, 1, 10, 10, 10}},
        RollupCase{"advanced average", MetricAggregatorType::ADVANCED_AVERAGE, {one(4), one(8)}, {12, 2, 4, 8, 8}},
        RollupCase{
            "unsupported aggregator averages", MetricAggregatorType::OBSERVATION, {one(4), one(6)}, {10, 2, 4, 6, 6}},
        RollupCase{"sum wraps past the range",
                   MetricAggregatorType::SUM,
                   {one(kMax), one(2)},
                   {kMin + 1, 1, kMin + 1, kMin + 1, kMin + 1}},
        RollupCase{"average product wraps past the range",
                   MetricAggregatorType::AVERAGE,
                   {many(std::int64_t{1} << 62, 4)},
                   {0, 4, std::int64_t{1} << 62, std::int64_t{1} << 62, std::int64_t{1} << 62}}));

// The values in before are reported singly to both definitions; those in run go singly to one and
// as a single summary to the other.
struct ValuesCase {
    const char* label;
    MetricAggregatorType aggregator;
    std::vector<std::int64_t> before;
    std::vector<std::int64_t> run;
};

std::ostream& operator<<(std::ostream& os, const ValuesCase& c) { return os << c.label; }

class ReportedValuesTest : public MetricDefinitionTest, public ::testing::WithParamInterface<ValuesCase> {};

// A run of values summed up into one report leaves the metric as reporting each in turn:
// the same number of reports, total, extremes, latest value and emptiness.
TEST_P(ReportedValuesTest, EqualTheirSeparateReports) {
    const ValuesCase& c = GetParam();
    MetricDefinition separate = make(c.aggregator);
    MetricDefinition summed = make(c.aggregator);
    markRegistered(separate);
    markRegistered(summed);
    // Collects the run without touching a metric; only reportValues below applies it. An empty run
    // must therefore leave the metric unchanged, including its extremes.
    ReportedValues run;
    for (const std::int64_t value : c.before) {
        separate.report(value);
        summed.report(value);
    }
    for (const std::int64_t value : c.run) {
        separate.report(value);
        run.add(value);
    }
    summed.reportValues(run);

    // Compared before the rollups, since a rollup that sends the minute resets the report count.
    EXPECT_EQ(summed.metric().reportCount(), separate.metric().reportCount());
    EXPECT_EQ(summed.metric().empty(), separate.metric().empty());
    const MetricDataRequest expected = rollup(separate, false);
    const MetricDataRequest actual = rollup(summed, false);
    // The separate definition sets the expectation, including how many elements there are. A plain
    // rollup skips an empty minute, so for some cases both sides have none and the loop has
    // nothing to compare.
    ASSERT_EQ(actual.data_size(), expected.data_size());
    for (int i = 0; i < expected.data_size(); ++i) {
        EXPECT_EQ(valuesOf(actual.data(i)), valuesOf(expected.data(i)));
    }
}

// The runs cover merging with earlier extremes, as with -20 and 40 before 3, 9, 1 and 5, where the
// earlier pair must remain min and max. Runs of negatives show that no initial 0 slips in as the
// maximum. The run of 5 and -5 totals 0 although it has two reports, so emptiness and report count
// have to match separately.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReportedValuesTest,
    ::testing::Values(ValuesCase{"average", MetricAggregatorType::AVERAGE, {}, {3, 9, 1, 5}},
                      ValuesCase{"average after reports", MetricAggregatorType::AVERAGE, {-20, 40}, {3, 9, 1, 5}},
                      ValuesCase{"average of negatives", MetricAggregatorType::AVERAGE, {}, {-4, -9, -1}},
                      ValuesCase{"average of the extremes", MetricAggregatorType::AVERAGE, {}, {kMax, kMin, kMax}},
                      ValuesCase{"average empty run", MetricAggregatorType::AVERAGE, {7}, {}},
                      ValuesCase{"average empty run of a new metric", MetricAggregatorType::AVERAGE, {}, {}},
                      ValuesCase{"sum of ones", MetricAggregatorType::SUM, {1}, {1, 1, 1}},
                      ValuesCase{"sum wraps past the range", MetricAggregatorType::SUM, {kMax}, {1, 2}},
                      ValuesCase{"sum cancelling out", MetricAggregatorType::SUM, {}, {5, -5}}));

// What a metric without reports sends while it is new. A sum still counts as one observation of 0,
// so its count is 1, whereas an average has count 0.
struct EmptyCase {
    const char* label;
    MetricAggregatorType aggregator;
    Values expected;
};

std::ostream& operator<<(std::ostream& os, const EmptyCase& c) { return os << c.label; }

class EmptyMetricRollupTest : public MetricDefinitionTest, public ::testing::WithParamInterface<EmptyCase> {};

// Five forced rollups each send an element of the empty minute and raise the rollup count to 5.
// The sixth sends nothing and leaves the count at 5.
TEST_P(EmptyMetricRollupTest, ForcedRollupSendsEmptyMinutesOnlyAtFirst) {
    MetricDefinition definition = make(GetParam().aggregator);
    markRegistered(definition);
    for (int i = 1; i <= 5; ++i) {
        const MetricDataRequest request = rollup(definition, true);
        ASSERT_EQ(request.data_size(), 1) << "rollup " << i;
        EXPECT_EQ(valuesOf(request.data(0)), GetParam().expected) << "rollup " << i;
    }
    EXPECT_EQ(rollup(definition, true).data_size(), 0);
    EXPECT_EQ(definition.metric().rollupCount(), 5);
}

// Seven rollups go past the limit of five on purpose: if skipped ones were counted, the forced
// rollup at the end would find an established metric and send nothing.
TEST_P(EmptyMetricRollupTest, PlainRollupNeverSendsAnEmptyMinute) {
    MetricDefinition definition = make(GetParam().aggregator);
    markRegistered(definition);
    for (int i = 1; i <= 7; ++i) {
        EXPECT_EQ(rollup(definition, false).data_size(), 0) << "rollup " << i;
    }
    // Skipped rollups are not counted, so the metric is still new to a forced rollup.
    EXPECT_EQ(definition.metric().rollupCount(), 0);
    EXPECT_EQ(rollup(definition, true).data_size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EmptyMetricRollupTest,
                         ::testing::Values(EmptyCase{"sum", MetricAggregatorType::SUM, {0, 1, 0, 0, 0}},
                                           EmptyCase{"average", MetricAggregatorType::AVERAGE, {0, 0, 0, 0, 0}}));

TEST_F(MetricDefinitionTest, SumOfZeroIsAnEmptyMinuteOnceTheMetricIsEstablished) {
    MetricDefinition definition = make(MetricAggregatorType::SUM);
    markRegistered(definition);
    // Uses up the five rollups in which a forced rollup sends empty minutes, so that the next one
    // treats the metric as established.
    for (int i = 0; i < 5; ++i) {
        rollup(definition, true);
    }
    // The total is 5 - 5 = 0. A sum metric judges emptiness by its total, so two reports that
    // cancel out look the same as no report.
    apply(definition, {one(5), one(-5)});
    EXPECT_EQ(rollup(definition, true).data_size(), 0);
    // An empty minute at that stage is not cleared: its report count survives.
    EXPECT_EQ(definition.metric().reportCount(), 2);
}

class UnregisteredMetricTest : public MetricDefinitionTest,
                               public ::testing::WithParamInterface<MetricRegistrationState> {};

// Values reported before the metric has an id are dropped at the rollup and not saved up. After 40
// and 60 are discarded, the report of 2 is sent alone with count 1; a kept minute would have given
// a sum of 102 and a count of 3.
TEST_P(UnregisteredMetricTest, SendsNothingAndDiscardsTheMinute) {
    MetricDefinition definition = make(MetricAggregatorType::AVERAGE);
    definition.metric().setRegistrationState(GetParam());
    apply(definition, {one(40), one(60)});
    EXPECT_EQ(rollup(definition, true).data_size(), 0);
    EXPECT_EQ(definition.metric().reportCount(), 0);

    markRegistered(definition);
    definition.report(2);
    const MetricDataRequest request = rollup(definition, true);
    ASSERT_EQ(request.data_size(), 1);
    EXPECT_EQ(valuesOf(request.data(0)), (Values{2, 1, 2, 2, 2}));
}

INSTANTIATE_TEST_SUITE_P(States, UnregisteredMetricTest,
                         ::testing::Values(MetricRegistrationState::UNREGISTERED, MetricRegistrationState::INVALID));

// Rolling up an unregistered metric sends nothing but still uses up its new phase. After five such
// rollups the metric counts as established, so its first empty minute after registration is not
// sent, even by a forced rollup.
TEST_F(MetricDefinitionTest, RollupsBeforeRegistrationCountTowardsTheFirstFive) {
    MetricDefinition definition = make(MetricAggregatorType::SUM);
    for (int i = 0; i < 5; ++i) {
        rollup(definition, true);
    }
    markRegistered(definition);
    EXPECT_EQ(rollup(definition, true).data_size(), 0);
}

// The registry tests rely on this starting point: id 0 and UNREGISTERED are what a metric still
// shows while its answer is outstanding.
TEST_F(MetricDefinitionTest, NewMetricStartsUnregisteredWithoutId) {
    const MetricDefinition definition = make(MetricAggregatorType::SUM);
    EXPECT_EQ(definition.metric().id(), 0);
    EXPECT_EQ(definition.metric().registrationState(), MetricRegistrationState::UNREGISTERED);
    EXPECT_EQ(definition.metric().rollupCount(), 0);
    EXPECT_EQ(definition.metric().reportCount(), 0);
}

// The name is the metric's own kind, not its path. It carries the prefix (Invalid) when the
// definition fell back to an average.
struct AggregatorCase {
    MetricAggregatorType aggregator;
    const char* name;
    const char* error;  // empty when nothing is logged
};

class AggregatorTest : public MetricDefinitionTest, public ::testing::WithParamInterface<AggregatorCase> {};

// The choice is made while the definition is constructed, so the log is complete without any
// report or rollup.
TEST_P(AggregatorTest, ChoosesTheKind) {
    const MetricDefinition definition = make(GetParam().aggregator);
    EXPECT_EQ(definition.metric().name(), GetParam().name);
    const std::string error = GetParam().error;
    if (error.empty()) {
        EXPECT_TRUE(logger_.lines().empty());
    } else {
        const auto lines = logger_.lines();
        // One fallback logs exactly one line. The size is asserted first because the checks below
        // index the first line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].channel, AGENT_CHANNEL);
        EXPECT_EQ(lines[0].level, LogLevel::ERROR);
        EXPECT_EQ(lines[0].message, error);
    }
}

// ADVANCED_AVERAGE is a plain average and logs nothing. The other kinds fall back and put the
// enumerator's number in the message, which is why 42, a value outside the named ones, appears
// there as it is.
INSTANTIATE_TEST_SUITE_P(
    Aggregators, AggregatorTest,
    ::testing::Values(AggregatorCase{MetricAggregatorType::AVERAGE, "Average", ""},
                      AggregatorCase{MetricAggregatorType::ADVANCED_AVERAGE, "Average", ""},
                      AggregatorCase{MetricAggregatorType::SUM, "Sum", ""},
                      AggregatorCase{MetricAggregatorType::OBSERVATION, "(Invalid)Average",
                                     "Defaulting back to average metric for unsupported aggregator type 3"},
                      AggregatorCase{MetricAggregatorType::OBSERVATION_FOREVERINCREASING, "(Invalid)Average",
                                     "Defaulting back to average metric for unsupported aggregator type 4"},
                      AggregatorCase{MetricAggregatorType::PERCENTILE, "(Invalid)Average",
                                     "Defaulting back to average metric for unsupported aggregator type 5"},
                      AggregatorCase{static_cast<MetricAggregatorType>(42), "(Invalid)Average",
                                     "Defaulting back to average metric for unsupported aggregator type 42"}));

// The three types given to the definition and the text expected for each in the registration
// message.
struct IdentifierCase {
    MetricTimeRollupType time;
    MetricClusterRollupType cluster;
    MetricHoleHandlingType hole;
    const char* timeText;
    const char* clusterText;
    const char* holeText;
};

class IdentifierTest : public MetricDefinitionTest, public ::testing::WithParamInterface<IdentifierCase> {};

TEST_P(IdentifierTest, WritesTheRollupTexts) {
    const IdentifierCase& c = GetParam();
    const MetricDefinition definition(c.time, c.cluster, c.hole, MetricAggregatorType::SUM, logger_);
    com::orrisant::ee::dto::pb::RawMetricIdentifier identifier;
    definition.populateMetricIdentifier(identifier);
    EXPECT_EQ(identifier.timerolluptype(), c.timeText);
    EXPECT_EQ(identifier.clusterrolluptype(), c.clusterText);
    EXPECT_EQ(identifier.holetype(), c.holeText);
    // The definition does not know its path, so it leaves the name unset; the registry's request
    // carries the path there. An id must not be present either.
    EXPECT_FALSE(identifier.has_name());
    EXPECT_FALSE(identifier.has_id());
}

// The texts are not always the enumerator names: CURRENT is written as SUM. Numbers outside the
// enumerators are written as AVERAGE, INDIVIDUAL and REGULAR_COUNTER.
INSTANTIATE_TEST_SUITE_P(
    Rollups, IdentifierTest,
    ::testing::Values(IdentifierCase{MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                                     MetricHoleHandlingType::RATE_COUNTER, "AVERAGE", "INDIVIDUAL", "RATE_COUNTER"},
                      IdentifierCase{MetricTimeRollupType::SUM, MetricClusterRollupType::COLLECTIVE,
                                     MetricHoleHandlingType::REGULAR_COUNTER, "SUM", "COLLECTIVE", "REGULAR_COUNTER"},
                      IdentifierCase{MetricTimeRollupType::CURRENT, MetricClusterRollupType::INDIVIDUAL,
                                     MetricHoleHandlingType::REGULAR_COUNTER, "SUM", "INDIVIDUAL", "REGULAR_COUNTER"},
                      IdentifierCase{static_cast<MetricTimeRollupType>(7), static_cast<MetricClusterRollupType>(9),
                                     static_cast<MetricHoleHandlingType>(9), "AVERAGE", "INDIVIDUAL",
                                     "REGULAR_COUNTER"}));

// The definition is constructed with the accumulator and an index into its percentiles. It reads
// the accumulator at rollup time, so values reported to the accumulator afterwards are seen. Seven
// samples of 120 give an estimate of 120, sent as the sum 120 * 7 = 840 with count 7.
TEST_F(MetricDefinitionTest, PercentileMetricSendsTheEstimateTimesTheSamples) {
    ExtendedPSquareAccumulator accumulator({95});
    MetricDefinition definition(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                                MetricHoleHandlingType::REGULAR_COUNTER, accumulator, 0, logger_);
    EXPECT_EQ(definition.metric().name(), "Percentile");
    markRegistered(definition);
    accumulator.aggregatedReport(120, 7);

    const MetricDataRequest request = rollup(definition, true);
    ASSERT_EQ(request.data_size(), 1);
    EXPECT_EQ(valuesOf(request.data(0)), (Values{840, 7, 120, 120, 120}));
}

TEST_F(MetricDefinitionTest, PercentileMetricsOfOneEstimatorShareCountAndExtremes) {
    ExtendedPSquareAccumulator accumulator({50, 95});
    std::vector<MetricDefinition> definitions;
    // The index picks the percentile, 0 for 50 and 1 for 95. Both definitions refer to one
    // accumulator, which is declared first and so outlives them.
    for (unsigned short index = 0; index < 2; ++index) {
        definitions.emplace_back(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                                 MetricHoleHandlingType::REGULAR_COUNTER, accumulator, index, logger_);
        markRegistered(definitions.back());
    }
    for (long value = 1; value <= 100; ++value) {
        // Since 101 is prime, multiplying by 37 modulo 101 yields every number from 1 to 100 once
        // in a mixed order, starting 37, 74, 10. The estimator thus sees 100 distinct samples that
        // are not sorted.
        accumulator.report((value * 37) % 101);
    }

    MetricDataRequest request;
    // Both go into one request, in index order. Rolling up the first must leave the accumulator's
    // samples alone, or the second would no longer report a count of 100.
    for (MetricDefinition& definition : definitions) {
        definition.forceRollupMetric(request);
    }
    ASSERT_EQ(request.data_size(), 2);
    for (int i = 0; i < 2; ++i) {
        const Values values = valuesOf(request.data(i));
        // The estimates are approximate, so they are compared with the accumulator's own answer
        // rather than with fixed numbers. The sum follows as estimate times 100 samples.
        EXPECT_EQ(values.current, accumulator.percentileValue(static_cast<unsigned short>(i)));
        EXPECT_EQ(values.sum, values.current * 100);
        EXPECT_EQ(values.count, 100);
        EXPECT_EQ(values.min, accumulator.min());
        EXPECT_EQ(values.max, accumulator.max());
    }
    // A check that the two indexes were not swapped or ignored: the 50th percentile has to lie
    // below the 95th.
    EXPECT_LT(request.data(0).current(), request.data(1).current());
}

// Without samples the count is 0, as for an empty average, and the same limit of five forced
// rollups applies.
TEST_F(MetricDefinitionTest, EmptyPercentileMetricSendsZerosWhileNew) {
    const ExtendedPSquareAccumulator accumulator({95});
    MetricDefinition definition(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                                MetricHoleHandlingType::REGULAR_COUNTER, accumulator, 0, logger_);
    markRegistered(definition);
    for (int i = 0; i < 5; ++i) {
        const MetricDataRequest request = rollup(definition, true);
        ASSERT_EQ(request.data_size(), 1);
        EXPECT_EQ(valuesOf(request.data(0)), (Values{0, 0, 0, 0, 0}));
    }
    EXPECT_EQ(rollup(definition, true).data_size(), 0);
}

// Growing the vector moves the definitions to new storage, but the metric must keep its address. A
// registry sets ids and states on metrics it was given earlier, so a metric that moved along with
// its definition would leave it with a stale pointer.
TEST_F(MetricDefinitionTest, MovingADefinitionKeepsItsMetricInPlace) {
    std::vector<MetricDefinition> definitions;
    definitions.push_back(make(MetricAggregatorType::SUM));
    const Metric* metric = &definitions.front().metric();
    for (int i = 0; i < 16; ++i) {
        definitions.push_back(make(MetricAggregatorType::AVERAGE));
    }
    EXPECT_EQ(&definitions.front().metric(), metric);
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace vln
