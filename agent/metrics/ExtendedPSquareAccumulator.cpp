#include "agent/metrics/ExtendedPSquareAccumulator.h"

#include <cmath>
#include <limits>

namespace vln {
namespace agent {

namespace {

namespace acc = boost::accumulators;

std::vector<double> toProbabilities(const std::vector<unsigned short>& percentiles) {
    std::vector<double> probabilities;
    probabilities.reserve(percentiles.size());
    for (unsigned short percentile : percentiles) {
        probabilities.push_back(percentile / 100.0);
    }
    return probabilities;
}

// Truncates toward zero. Samples near the ends of the 64-bit range round to doubles just
// outside it, which a plain conversion would not survive.
long toSample(double estimate) {
    constexpr double kTwoToThe63 = 9223372036854775808.0;
    if (std::isnan(estimate)) {
        return 0;
    }
    if (estimate >= kTwoToThe63) {
        return std::numeric_limits<long>::max();
    }
    if (estimate < -kTwoToThe63) {
        return std::numeric_limits<long>::min();
    }
    return static_cast<long>(estimate);
}

}  // namespace

ExtendedPSquareAccumulator::ExtendedPSquareAccumulator(const std::vector<unsigned short>& percentiles)
    : probabilities_(toProbabilities(percentiles)), accumulatorSet_(makeAccumulatorSet()) {}

ExtendedPSquareAccumulator::AccumulatorSet ExtendedPSquareAccumulator::makeAccumulatorSet() const {
    return AccumulatorSet(acc::extended_p_square_probabilities = probabilities_);
}

void ExtendedPSquareAccumulator::report(long value) { accumulatorSet_(value); }

void ExtendedPSquareAccumulator::aggregatedReport(long value, long n) {
    for (long i = 0; i < n; ++i) {
        accumulatorSet_(value);
    }
}

long ExtendedPSquareAccumulator::percentileValue(unsigned short index) const {
    if (index >= probabilities_.size()) {
        return 0;
    }
    return toSample(acc::extended_p_square(accumulatorSet_)[index]);
}

long ExtendedPSquareAccumulator::min() const { return count() == 0 ? 0 : acc::min(accumulatorSet_); }

long ExtendedPSquareAccumulator::max() const { return count() == 0 ? 0 : acc::max(accumulatorSet_); }

std::uint64_t ExtendedPSquareAccumulator::count() const { return acc::count(accumulatorSet_); }

void ExtendedPSquareAccumulator::clear() { accumulatorSet_ = makeAccumulatorSet(); }

}  // namespace agent
}  // namespace vln
