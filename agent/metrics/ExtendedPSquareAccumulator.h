#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vln {
namespace agent {

// Estimates several percentiles of a stream of samples in constant memory (the extended
// P-square algorithm), with the minimum, maximum and number of samples. The estimator needs
// as many samples as it has markers (two per percentile and three more) before its markers
// mean anything; until then the samples are kept and the percentiles computed from them
// exactly. The percentiles must be given in increasing order, without repeats and none above
// 100. Not thread-safe: samples, reads and clear() of one accumulator must be serialised by
// its owner.
//
// The markers move exactly as those of boost.accumulators' extended_p_square do, step for step
// in the same floating-point operations, so its estimates are the same to the bit; written out
// here so that a sample costs only the arithmetic the markers need (the library computes both
// neighbour slopes of every marker on every sample, and reaches each array through its own
// vector).
class ExtendedPSquareAccumulator {
public:
    explicit ExtendedPSquareAccumulator(const std::vector<unsigned short>& percentiles);

    // Inline: a transaction's recorded run reports each of its requests here, and the call
    // cost as much as the bookkeeping around the markers' update.
    void report(long value) {
        ++count_;
        min_ = std::min(min_, value);
        max_ = std::max(max_, value);
        const double sample = static_cast<double>(value);
        if (count_ <= heights_.size()) {
            prime(sample);
        } else {
            update(sample);
        }
    }
    // Adds the value n times; n of 0 or less adds nothing.
    void aggregatedReport(long value, long n);

    // The estimate for the percentile at this position of the list, truncated toward zero;
    // 0 for a position the list does not have and while there is no sample.
    long percentileValue(unsigned short index) const;
    // The same estimate before truncation; the position must be on the list and there must
    // be a sample.
    double estimate(unsigned short index) const;
    // Smallest and largest sample since the last clear, 0 while there is none.
    long min() const;
    long max() const;
    std::uint64_t count() const { return count_; }

    // Forgets every sample.
    void clear();

private:
    // Kept in the first heights until every marker has a sample, then sorted into the markers.
    void prime(double sample);
    // Moves the markers for one sample once every marker has one.
    void update(double sample);
    // Interpolates between the two kept samples around the probability's rank.
    double exactPercentile(double probability) const;

    std::vector<double> probabilities_;
    // Per marker: its height (the estimate there), its actual position among the samples so
    // far, its desired position, and how far the desired position moves with each sample.
    std::vector<double> heights_;
    std::vector<double> positions_;
    std::vector<double> desiredPositions_;
    std::vector<double> increments_;
    std::uint64_t count_ = 0;
    long min_;
    long max_;
};

}  // namespace agent
}  // namespace vln
