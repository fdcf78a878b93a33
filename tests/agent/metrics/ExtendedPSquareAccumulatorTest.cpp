/*
 * Tests the accumulator that estimates percentiles of a stream of integers without being given the
 * whole stream at once. It works in two phases: up to 2n+3 samples for n percentiles it
 * interpolates between the sorted samples, and beyond that it moves markers as the extended
 * P-square estimator of Boost.Accumulators does. The tests check the first phase against
 * hand-computed values and the second against Boost and the true quantiles of known distributions.
 * Estimates are read by a percentile's position in the constructor's list, and clear() returns the
 * accumulator to the first phase for a new minute.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/count.hpp>
#include <boost/accumulators/statistics/extended_p_square.hpp>
#include <boost/accumulators/statistics/max.hpp>
#include <boost/accumulators/statistics/min.hpp>
#include <boost/accumulators/statistics/stats.hpp>

#include "agent/metrics/ExtendedPSquareAccumulator.h"

namespace vln {
namespace agent {
namespace {

constexpr long kLongMax = std::numeric_limits<long>::max();
constexpr long kLongMin = std::numeric_limits<long>::min();

// Keeps the order of the samples, which matters once the estimator has taken over: its markers
// move with each sample.
void reportAll(ExtendedPSquareAccumulator& accumulator, const std::vector<long>& samples) {
    for (long sample : samples) {
        accumulator.report(sample);
    }
}

// Asks by position, not by percentile: for an accumulator made with {50, 95}, position 1 is the
// 95th.
std::vector<long> estimates(const ExtendedPSquareAccumulator& accumulator, unsigned short positions) {
    std::vector<long> values;
    for (unsigned short i = 0; i < positions; ++i) {
        values.push_back(accumulator.percentileValue(i));
    }
    return values;
}

// Without samples the minimum, maximum and estimates all read 0, so only count() tells an empty
// minute from one of zeros.
void expectEmpty(const ExtendedPSquareAccumulator& accumulator, unsigned short positions) {
    EXPECT_EQ(accumulator.count(), 0u);
    EXPECT_EQ(accumulator.min(), 0);
    EXPECT_EQ(accumulator.max(), 0);
    EXPECT_EQ(estimates(accumulator, positions), std::vector<long>(positions, 0));
}

TEST(ExtendedPSquareAccumulatorTest, StartsEmpty) {
    const ExtendedPSquareAccumulator accumulator({50, 95});
    expectEmpty(accumulator, 2);
}

// The estimator's own value, to check how this class turns it into an integer.
double rawEstimate(const std::vector<double>& probabilities, const std::vector<long>& samples, std::size_t index) {
    namespace acc = boost::accumulators;
    // Boost takes fractions, so 95 is passed as 0.95. The set is rebuilt from all samples on each
    // call, which is affordable only for short streams.
    acc::accumulator_set<long, acc::stats<acc::tag::extended_p_square>> set(acc::extended_p_square_probabilities =
                                                                                probabilities);
    for (long sample : samples) {
        set(sample);
    }
    return acc::extended_p_square(set)[index];
}

// Holds one expected estimate per percentile, in the same order.
struct EarlyCase {
    std::vector<unsigned short> percentiles;
    std::vector<long> samples;
    std::vector<long> estimates;
};

std::ostream& operator<<(std::ostream& os, const EarlyCase& c) {
    os << "samples";
    for (long sample : c.samples) {
        os << ' ' << sample;
    }
    return os;
}

class EarlySamplesTest : public ::testing::TestWithParam<EarlyCase> {};

// Until the estimator has a sample per marker, the percentiles interpolate between the sorted
// samples themselves, whatever order they came in.
TEST_P(EarlySamplesTest, EstimatesComeFromTheSortedSamples) {
    const EarlyCase& c = GetParam();
    // Gets the samples unsorted, as listed in the case; the sorting is the accumulator's task.
    ExtendedPSquareAccumulator accumulator(c.percentiles);
    reportAll(accumulator, c.samples);
    EXPECT_EQ(estimates(accumulator, static_cast<unsigned short>(c.percentiles.size())), c.estimates);
    EXPECT_EQ(accumulator.count(), c.samples.size());
    EXPECT_EQ(accumulator.min(), *std::min_element(c.samples.begin(), c.samples.end()));
    EXPECT_EQ(accumulator.max(), *std::max_element(c.samples.begin(), c.samples.end()));
}

// The position in the sorted samples is p/100 * (n-1). For 95 and {10, 50} that is 0.95, so 10 +
// 0.95 * 40 = 48. For {10, 20, 40, 50} it is 2.85, so 40 + 0.85 * 10 = 48.5, cut to 48. The two
// ends of the range have their midpoint at -0.5, which becomes 0, and the difference between them
// must not overflow on the way. Seven samples just fill the seven markers of two percentiles:
// positions 1.5 and 4.5 give 25 and 55.
INSTANTIATE_TEST_SUITE_P(Markers, EarlySamplesTest,
                         ::testing::Values(EarlyCase{{95}, {50}, {50}}, EarlyCase{{95}, {50, 10}, {48}},
                                           EarlyCase{{95}, {50, 10, 40}, {49}}, EarlyCase{{95}, {50, 10, 40, 20}, {48}},
                                           // Five samples fill the five markers of one percentile: still exact.
                                           EarlyCase{{95}, {50, 10, 40, 20, 30}, {48}},
                                           EarlyCase{{0, 50, 100}, {-7, 3, -1}, {-7, -1, 3}},
                                           EarlyCase{{50}, {kLongMax, kLongMin}, {0}},
                                           EarlyCase{{25, 75}, {70, 10, 60, 20, 50, 30, 40}, {25, 55}}));

// Comparing the bits is stricter than ==: it tells 0.0 from -0.0 and finds equal NaNs equal.
// memcpy reads them without breaking the aliasing rules.
std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Both bounds are inclusive, so low equal to high gives a constant stream.
struct StreamCase {
    const char* name;
    std::vector<unsigned short> percentiles;
    long low;
    long high;
};

std::ostream& operator<<(std::ostream& os, const StreamCase& c) { return os << c.name; }

class LibraryEquivalenceTest : public ::testing::TestWithParam<StreamCase> {};

// The markers are the library's step for step: on random streams (few distinct values with many
// ties, wide and negative ranges, the ends of the 64-bit range) every estimate equals the
// library's to the bit after every sample once the estimator took over, before and after a
// clear, and so do count, minimum and maximum.
TEST_P(LibraryEquivalenceTest, EstimatesEqualTheLibrarysToTheBit) {
    namespace acc = boost::accumulators;
    using LibrarySet =
        acc::accumulator_set<long,
                             acc::stats<acc::tag::min, acc::tag::max, acc::tag::count, acc::tag::extended_p_square>>;
    const StreamCase& c = GetParam();
    std::vector<double> probabilities;
    for (const unsigned short percentile : c.percentiles) {
        probabilities.push_back(percentile / 100.0);
    }
    // The number of samples up to which the accumulator is exact: 5 for one percentile, 3 for
    // none.
    const std::size_t markers = 2 * c.percentiles.size() + 3;
    ExtendedPSquareAccumulator accumulator(c.percentiles);
    // The seed comes from the case itself, so a failing stream can be repeated.
    std::mt19937_64 random(c.low ^ c.high ^ static_cast<long>(c.percentiles.size()));
    std::uniform_int_distribution<long> values(c.low, c.high);
    for (int minute = 0; minute < 3; ++minute) {
        LibrarySet library(acc::extended_p_square_probabilities = probabilities);
        // The library set is new each minute while the accumulator is reused, so anything that
        // clear() left behind would show as a difference in the second or third minute.
        accumulator.clear();
        const int samples = 400 + 700 * minute;
        for (int i = 0; i < samples; ++i) {
            const long sample = values(random);
            accumulator.report(sample);
            library(sample);
            ASSERT_EQ(accumulator.count(), acc::count(library));
            ASSERT_EQ(accumulator.min(), acc::min(library));
            ASSERT_EQ(accumulator.max(), acc::max(library));
            // Up to this count the accumulator interpolates between the samples, so there is no
            // marker estimate to compare yet. Count, minimum and maximum are compared from the
            // first sample on.
            if (accumulator.count() <= markers) {
                continue;
            }
            for (unsigned short index = 0; index < c.percentiles.size(); ++index) {
                // Stops at the first difference, since markers that have drifted apart would make
                // the later samples fail as well.
                ASSERT_EQ(bitsOf(accumulator.estimate(index)), bitsOf(acc::extended_p_square(library)[index]))
                    << "minute " << minute << " sample " << i << " position " << index;
            }
        }
    }
}

// The constant stream leaves neighbouring markers with equal heights. The whole range would
// overflow differences taken in integers. Without percentiles only count, minimum and maximum are
// compared, and thirteen percentiles need 29 markers.
INSTANTIATE_TEST_SUITE_P(
    Streams, LibraryEquivalenceTest,
    ::testing::Values(StreamCase{"one_percentile_response_times", {95}, 0, 5000},
                      StreamCase{"many_ties", {50, 95}, 0, 3}, StreamCase{"constant", {90}, 7, 7},
                      StreamCase{"negative_and_positive", {1, 25, 50, 75, 99}, -1000000, 1000000},
                      StreamCase{"extremes_and_ends", {0, 50, 100}, -4000, 4000},
                      StreamCase{"whole_range", {10, 90, 99}, kLongMin, kLongMax},
                      StreamCase{"no_percentiles", {}, 0, 100},
                      StreamCase{"many_percentiles", {2, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 98}, 0, 250}));

TEST(ExtendedPSquareAccumulatorTest, EstimatorTakesOverOnceEveryMarkerHasASample) {
    // Six samples, one more than the five markers of a single percentile, so the last one is the
    // first to move them.
    const std::vector<long> samples = {50, 10, 40, 20, 30, 60};
    ExtendedPSquareAccumulator accumulator({95});
    reportAll(accumulator, samples);
    const double raw = rawEstimate({0.95}, samples, 0);
    EXPECT_EQ(accumulator.percentileValue(0), static_cast<long>(std::trunc(raw)));

    accumulator.clear();
    accumulator.report(70);
    EXPECT_EQ(accumulator.percentileValue(0), 70) << "a new minute starts exact again";
}

TEST(ExtendedPSquareAccumulatorTest, EstimatesAreTruncatedTowardZero) {
    const std::vector<double> probabilities = {0.25, 0.5, 0.95};
    std::mt19937 random(7);
    std::uniform_int_distribution<long> values(-50, 50);
    ExtendedPSquareAccumulator accumulator({25, 50, 95});
    std::vector<long> samples;
    // Count the estimates with a fraction on each side of zero. Only negative ones tell truncation
    // from rounding down: -2.5 becomes -2 here but would be -3 with floor.
    int negativeFractions = 0;
    int positiveFractions = 0;
    for (int i = 0; i < 300; ++i) {
        samples.push_back(values(random));
        accumulator.report(samples.back());
        if (samples.size() <= 9) {
            continue;  // exact until each of the nine markers has a sample
        }
        for (unsigned short index = 0; index < 3; ++index) {
            const double raw = rawEstimate(probabilities, samples, index);
            ASSERT_EQ(accumulator.percentileValue(index), static_cast<long>(std::trunc(raw))) << "raw " << raw;
            if (raw != std::trunc(raw)) {
                ++(raw < 0 ? negativeFractions : positiveFractions);
            }
        }
    }
    // Keeps the test from passing emptily, should the stream ever give only whole or one-sided
    // estimates.
    EXPECT_GT(negativeFractions, 0);
    EXPECT_GT(positiveFractions, 0);
}

TEST(ExtendedPSquareAccumulatorTest, AggregatedReportEqualsRepeatedReports) {
    // Ten samples are more than the seven markers of two percentiles, so the aggregated report is
    // compared in the estimator's phase.
    const std::vector<long> before = {3, 90, 14, 55, 27, 61, 8, 33, 70, 41};
    ExtendedPSquareAccumulator aggregated({50, 95});
    ExtendedPSquareAccumulator repeated({50, 95});
    reportAll(aggregated, before);
    reportAll(repeated, before);

    aggregated.aggregatedReport(7, 3);
    reportAll(repeated, {7, 7, 7});
    EXPECT_EQ(aggregated.count(), repeated.count());
    EXPECT_EQ(aggregated.min(), repeated.min());
    EXPECT_EQ(aggregated.max(), repeated.max());
    EXPECT_EQ(estimates(aggregated, 2), estimates(repeated, 2));

    // A count of zero or less must change nothing. The -100 lies below all samples, so it would
    // show in the minimum if it were taken.
    aggregated.aggregatedReport(7, 0);
    aggregated.aggregatedReport(-100, -1);
    EXPECT_EQ(aggregated.count(), repeated.count());
    EXPECT_EQ(aggregated.min(), repeated.min());
    EXPECT_EQ(estimates(aggregated, 2), estimates(repeated, 2));
}

TEST(ExtendedPSquareAccumulatorTest, ClearForgetsThePreviousMinute) {
    ExtendedPSquareAccumulator accumulator({50});
    // Seven samples bring the estimator into play, so clear() has to undo that phase and not just
    // the stored samples. The five that follow are exact again, with median 3.
    reportAll(accumulator, {900, 800, 700, 600, 500, 400, 300});
    accumulator.clear();
    expectEmpty(accumulator, 1);

    reportAll(accumulator, {5, 1, 3, 2, 4});
    EXPECT_EQ(accumulator.percentileValue(0), 3);
    EXPECT_EQ(accumulator.min(), 1);
    EXPECT_EQ(accumulator.max(), 5);
    EXPECT_EQ(accumulator.count(), 5u);
}

// The values 1 to 1000 in shuffled order have their extremes at 1 and 1000. The estimates may be
// off by 10, about one percent of the range.
TEST(ExtendedPSquareAccumulatorTest, ExtremePercentilesFollowTheExtremes) {
    std::vector<long> samples(1000);
    std::iota(samples.begin(), samples.end(), 1);
    std::shuffle(samples.begin(), samples.end(), std::mt19937(11));
    ExtendedPSquareAccumulator accumulator({0, 100});
    reportAll(accumulator, samples);
    EXPECT_NEAR(accumulator.percentileValue(0), 1, 10);
    EXPECT_NEAR(accumulator.percentileValue(1), 1000, 10);
}

TEST(ExtendedPSquareAccumulatorTest, SamplesAtTheEndsOfTheRangeSurviveConversion) {
    ExtendedPSquareAccumulator highest({50});
    // Eight samples pass the five markers, so the value goes through a double. There the highest
    // 64-bit long rounds up to 2^63, one more than a long can hold, and the way back must end at
    // the highest long. The lowest, -2^63, is exact as a double.
    highest.aggregatedReport(kLongMax, 8);
    EXPECT_EQ(highest.percentileValue(0), kLongMax);
    EXPECT_EQ(highest.max(), kLongMax);

    ExtendedPSquareAccumulator lowest({50});
    lowest.aggregatedReport(kLongMin, 8);
    EXPECT_EQ(lowest.percentileValue(0), kLongMin);
    EXPECT_EQ(lowest.min(), kLongMin);
}

// Four samples exceed the three markers that remain without percentiles. Asking for a position
// that does not exist gives 0.
TEST(ExtendedPSquareAccumulatorTest, WithoutPercentilesOnlyCounts) {
    ExtendedPSquareAccumulator accumulator({});
    reportAll(accumulator, {4, 9, 2, 7});
    EXPECT_EQ(accumulator.count(), 4u);
    EXPECT_EQ(accumulator.min(), 2);
    EXPECT_EQ(accumulator.max(), 9);
    EXPECT_EQ(accumulator.percentileValue(0), 0);
}

struct DistributionCase {
    const char* name;
    // Builds its distribution on each call, so the generator is the only state carried from one
    // draw to the next.
    std::function<long(std::mt19937&)> draw;
    std::vector<double> quantiles;  // true values for the percentiles 50, 90, 95, 99
    // The estimator is approximate; each bound is a few times the largest error seen over
    // several seeds with 20000 samples (1% of the range, a tenth of a standard deviation, 5%
    // of the mean), tight enough to catch a wrong marker or probability.
    double tolerance;
};

std::ostream& operator<<(std::ostream& os, const DistributionCase& c) { return os << c.name; }

class KnownDistributionTest : public ::testing::TestWithParam<DistributionCase> {};

TEST_P(KnownDistributionTest, EstimatesLieNearTheTrueQuantiles) {
    ExtendedPSquareAccumulator accumulator({50, 90, 95, 99});
    // The fixed seed makes the stream the same on each run, so a bound is either met or missed,
    // not met by luck.
    std::mt19937 random(2024);
    for (int i = 0; i < 20000; ++i) {
        accumulator.report(GetParam().draw(random));
    }
    for (unsigned short index = 0; index < 4; ++index) {
        EXPECT_NEAR(accumulator.percentileValue(index), GetParam().quantiles[index], GetParam().tolerance)
            << "position " << index;
    }
}

// The uniform quantiles are p times 10000. The normal ones are 1000 + 100z with z = 0, 1.282,
// 1.645 and 2.326. The exponential ones are -200 * ln(1 - p), for example 200 * ln 10 = 460.5 for
// the 90th.
INSTANTIATE_TEST_SUITE_P(
    Distributions, KnownDistributionTest,
    ::testing::Values(DistributionCase{"uniform",
                                       [](std::mt19937& r) { return std::uniform_int_distribution<long>(0, 9999)(r); },
                                       {5000, 9000, 9500, 9900},
                                       100},
                      DistributionCase{
                          "normal",
                          [](std::mt19937& r) { return std::lround(std::normal_distribution<double>(1000, 100)(r)); },
                          {1000, 1128.2, 1164.5, 1232.6},
                          10},
                      DistributionCase{"exponential",
                                       [](std::mt19937& r) {
                                           // The distribution takes the rate, so 1/200 gives a
                                           // mean of 200.
                                           return std::lround(std::exponential_distribution<double>(1.0 / 200)(r));
                                       },
                                       {138.6, 460.5, 599.1, 921.0},
                                       10}));

}  // namespace
}  // namespace agent
}  // namespace vln
