#include "agent/metrics/ExtendedPSquareAccumulator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vln {
namespace agent {

namespace {

// The extremes before any sample: every sample replaces them.
constexpr long kAccumulatorNoMinimum = std::numeric_limits<long>::max();
constexpr long kAccumulatorNoMaximum = std::numeric_limits<long>::min();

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

// Two markers per percentile and three more: the extremes, each percentile, and one halfway
// between each pair of neighbours.
ExtendedPSquareAccumulator::ExtendedPSquareAccumulator(const std::vector<unsigned short>& percentiles)
    : probabilities_(toProbabilities(percentiles)),
      heights_(2 * probabilities_.size() + 3),
      positions_(heights_.size()),
      desiredPositions_(heights_.size()),
      increments_(heights_.size()) {
    const std::size_t markers = heights_.size();
    increments_[0] = 0.;
    increments_[markers - 1] = 1.;
    for (std::size_t i = 0; i < probabilities_.size(); ++i) {
        increments_[2 * i + 2] = probabilities_[i];
    }
    for (std::size_t i = 0; i <= probabilities_.size(); ++i) {
        increments_[2 * i + 1] = 0.5 * (increments_[2 * i] + increments_[2 * i + 2]);
    }
    clear();
}

void ExtendedPSquareAccumulator::clear() {
    const std::size_t quantiles = probabilities_.size();
    for (std::size_t i = 0; i < heights_.size(); ++i) {
        positions_[i] = static_cast<double>(i + 1);
        desiredPositions_[i] = 1. + 2. * (quantiles + 1.) * increments_[i];
    }
    count_ = 0;
    min_ = kAccumulatorNoMinimum;
    max_ = kAccumulatorNoMaximum;
}

void ExtendedPSquareAccumulator::aggregatedReport(long value, long n) {
    for (long i = 0; i < n; ++i) {
        report(value);
    }
}

void ExtendedPSquareAccumulator::prime(double sample) {
    heights_[count_ - 1] = sample;
    if (count_ == heights_.size()) {
        std::sort(heights_.begin(), heights_.end());
    }
}

// The sample's cell moves every marker above it one place up; each inner marker that has
// fallen a whole place behind or ahead of where it should be moves one place toward it, its
// height along the parabola through its neighbours, or along the line to the neighbour it
// moves toward when the parabola would leave the two neighbours' heights. Each marker moves
// after the one below it, seeing that one's new height and position.
void ExtendedPSquareAccumulator::update(double sample) {
    double* const heights = heights_.data();
    double* const positions = positions_.data();
    double* const desired = desiredPositions_.data();
    const double* const increments = increments_.data();
    const std::size_t markers = heights_.size();
    const std::size_t last = markers - 1;

    std::size_t cell = 1;
    if (sample < heights[0]) {
        heights[0] = sample;
    } else if (sample >= heights[last]) {
        heights[last] = sample;
        cell = last;
    } else {
        // The first marker higher than the sample, as the library's binary search finds it: the
        // heights never decrease from one marker to the next (a marker moves only within its
        // neighbours' heights), and for the few markers of a few percentiles a walk up takes fewer steps.
        while (!(sample < heights[cell])) {
            ++cell;
        }
    }
    for (std::size_t i = cell; i < markers; ++i) {
        positions[i] += 1.;
    }
    // Only the inner markers' desired positions are ever read; each moves just before its
    // marker is looked at, which is where the library's separate pass would have left it.
    for (std::size_t i = 1; i < last; ++i) {
        desired[i] += increments[i];
        const double d = desired[i] - positions[i];
        const double dp = positions[i + 1] - positions[i];
        const double dm = positions[i - 1] - positions[i];
        if (!((d >= 1 && dp > 1) || (d <= -1 && dm < -1))) {
            continue;
        }
        // d is a whole place or more away from 0, so d / |d| is exactly 1 or -1.
        const double sign = d > 0 ? 1. : -1.;
        // Between two neighbours of its own height both slopes are zero: the parabola gives the
        // same height, which is not strictly between them, and the line adds a zero to it (no
        // height is ever -0, so the sum is the height itself). Only the position moves. Requests
        // quicker than a millisecond all take 0, so this is the common case, without the
        // divisions.
        if (heights[i - 1] == heights[i] && heights[i] == heights[i + 1]) {
            positions[i] += sign;
            continue;
        }
        const double hp = (heights[i + 1] - heights[i]) / dp;
        const double hm = (heights[i - 1] - heights[i]) / dm;
        const double h = heights[i] + sign / (dp - dm) * ((sign - dm) * hp + (dp - sign) * hm);
        if (heights[i - 1] < h && h < heights[i + 1]) {
            heights[i] = h;
        } else if (d > 0) {
            heights[i] += hp;
        } else {
            heights[i] -= hm;
        }
        positions[i] += sign;
    }
}

long ExtendedPSquareAccumulator::percentileValue(unsigned short index) const {
    if (index >= probabilities_.size() || count_ == 0) {
        return 0;
    }
    return toSample(estimate(index));
}

// The estimate of the i-th percentile sits on marker 2i + 2.
double ExtendedPSquareAccumulator::estimate(unsigned short index) const {
    if (count_ <= heights_.size()) {
        return exactPercentile(probabilities_[index]);
    }
    return heights_[2 * static_cast<std::size_t>(index) + 2];
}

// Linear interpolation at rank p * (n - 1) of the sorted samples. They are kept as doubles;
// converting whole numbers to doubles keeps their order, so this is the interpolation of the
// sorted whole numbers, done in doubles so that samples far apart cannot overflow.
double ExtendedPSquareAccumulator::exactPercentile(double probability) const {
    std::vector<double> sorted(heights_.begin(), heights_.begin() + static_cast<std::ptrdiff_t>(count_));
    std::sort(sorted.begin(), sorted.end());
    const double rank = probability * static_cast<double>(sorted.size() - 1);
    const std::size_t below = static_cast<std::size_t>(std::floor(rank));
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    const double fraction = rank - static_cast<double>(below);
    const double low = sorted[below];
    return low + fraction * (sorted[above] - low);
}

long ExtendedPSquareAccumulator::min() const { return count_ == 0 ? 0 : min_; }

long ExtendedPSquareAccumulator::max() const { return count_ == 0 ? 0 : max_; }

}  // namespace agent
}  // namespace vln
