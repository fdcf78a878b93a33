#include "agent/metrics/ExtendedPSquareAccumulator.h"

#include <algorithm>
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

// The estimator's markers: two per percentile and three more.
std::size_t markerCount(const std::vector<double>& probabilities) { return 2 * probabilities.size() + 3; }

}  // namespace

ExtendedPSquareAccumulator::ExtendedPSquareAccumulator(const std::vector<unsigned short>& percentiles)
    : probabilities_(toProbabilities(percentiles)), accumulatorSet_(makeAccumulatorSet()) {}

ExtendedPSquareAccumulator::AccumulatorSet ExtendedPSquareAccumulator::makeAccumulatorSet() const {
    return AccumulatorSet(acc::extended_p_square_probabilities = probabilities_);
}

void ExtendedPSquareAccumulator::report(long value) {
    accumulatorSet_(value);
    if (count() <= markerCount(probabilities_)) {
        primingSamples_.push_back(value);
    } else {
        primingSamples_.clear();
    }
}

void ExtendedPSquareAccumulator::aggregatedReport(long value, long n) {
    for (long i = 0; i < n; ++i) {
        report(value);
    }
}

long ExtendedPSquareAccumulator::percentileValue(unsigned short index) const {
    if (index >= probabilities_.size() || count() == 0) {
        return 0;
    }
    if (!primingSamples_.empty()) {
        return toSample(exactPercentile(probabilities_[index]));
    }
    return toSample(acc::extended_p_square(accumulatorSet_)[index]);
}

// Linear interpolation at rank p * (n - 1) of the sorted samples, in doubles so that samples
// far apart cannot overflow.
double ExtendedPSquareAccumulator::exactPercentile(double probability) const {
    std::vector<long> sorted = primingSamples_;
    std::sort(sorted.begin(), sorted.end());
    const double rank = probability * static_cast<double>(sorted.size() - 1);
    const std::size_t below = static_cast<std::size_t>(std::floor(rank));
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    const double fraction = rank - static_cast<double>(below);
    const double low = static_cast<double>(sorted[below]);
    return low + fraction * (static_cast<double>(sorted[above]) - low);
}

long ExtendedPSquareAccumulator::min() const { return count() == 0 ? 0 : acc::min(accumulatorSet_); }

long ExtendedPSquareAccumulator::max() const { return count() == 0 ? 0 : acc::max(accumulatorSet_); }

std::uint64_t ExtendedPSquareAccumulator::count() const { return acc::count(accumulatorSet_); }

void ExtendedPSquareAccumulator::clear() {
    accumulatorSet_ = makeAccumulatorSet();
    primingSamples_.clear();
}

}  // namespace agent
}  // namespace vln
