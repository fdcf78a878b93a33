#pragma once

#include <cstdint>
#include <vector>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/count.hpp>
#include <boost/accumulators/statistics/extended_p_square.hpp>
#include <boost/accumulators/statistics/max.hpp>
#include <boost/accumulators/statistics/min.hpp>
#include <boost/accumulators/statistics/stats.hpp>

namespace vln {
namespace agent {

// Estimates several percentiles of a stream of samples in constant memory (the extended
// P-square algorithm), with the minimum, maximum and number of samples. The estimator needs
// as many samples as it has markers (two per percentile and three more) before its markers
// mean anything; until then the samples are kept and the percentiles computed from them
// exactly. The percentiles must be given in increasing order, without repeats and none above
// 100. Not thread-safe: samples, reads and clear() of one accumulator must be serialised by
// its owner.
class ExtendedPSquareAccumulator {
public:
    explicit ExtendedPSquareAccumulator(const std::vector<unsigned short>& percentiles);

    void report(long value);
    // Adds the value n times; n of 0 or less adds nothing.
    void aggregatedReport(long value, long n);

    // The estimate for the percentile at this position of the list, truncated toward zero;
    // 0 for a position the list does not have and while there is no sample.
    long percentileValue(unsigned short index) const;
    // Smallest and largest sample since the last clear, 0 while there is none.
    long min() const;
    long max() const;
    std::uint64_t count() const;

    // Forgets every sample.
    void clear();

private:
    using AccumulatorSet = boost::accumulators::accumulator_set<
        long, boost::accumulators::stats<boost::accumulators::tag::min, boost::accumulators::tag::max,
                                         boost::accumulators::tag::count,
                                         boost::accumulators::tag::extended_p_square>>;

    AccumulatorSet makeAccumulatorSet() const;
    // Interpolates between the two kept samples around the probability's rank.
    double exactPercentile(double probability) const;

    std::vector<double> probabilities_;
    AccumulatorSet accumulatorSet_;
    // The samples so far, while there are no more than the estimator has markers.
    std::vector<long> primingSamples_;
};

}  // namespace agent
}  // namespace vln
