#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>

#include "agent/concurrency/SpinLock.h"
#include "agent/concurrency/ThreadStripe.h"

namespace vln {
namespace agent {

class Logger;

// Response-time thresholds in milliseconds.
struct ResponseTimeThresholds {
    std::int64_t slow;
    std::int64_t verySlow;
    std::int64_t stall;
};

// Learns a transaction's response times: collects the samples of the current minute, folds
// each minute with at least two samples into a smoothed average and standard deviation, and
// derives the slow, very slow and stall thresholds from them.
//
// Every thread that ends a request of the transaction adds its sample, so samples go into the
// calling thread's stripe, each under a spin lock of its own that only the threads of that
// stripe and the readers take, for a few arithmetic steps: threads ending requests at once
// share no lock. Reading the average and
// the minute's fold merge the stripes exactly (counts and totals add up, the variances combine
// with the spread of the stripes' means); one stripe alone gives the values of samples added
// one after another. Everything else (the fold, the average, the settings) the owner
// serialises. A stripe's lock is a leaf.
class AverageAggregator {
public:
    static constexpr std::int64_t kDefaultSlow = 300;
    static constexpr std::int64_t kDefaultVerySlow = 400;
    static constexpr std::int64_t kDefaultStall = 1800000;
    static constexpr std::int32_t kDefaultStallMultiplier = 300;
    static constexpr std::int32_t kDefaultDeviationMultiplier = 3;

    explicit AverageAggregator(const Logger& logger);

    // One completed request of the current minute; any thread, at any time.
    void addSample(std::int64_t timeTakenMillis);
    // Mean of the current minute's samples; 0 without any.
    double average() const;
    // Folds the current minute when it holds two samples or more, and starts a new one; a
    // minute with fewer carries its samples over. True when any minute has been folded.
    bool updateStatistics();
    // Folds the minute and derives the thresholds; the defaults until a minute was folded.
    ResponseTimeThresholds calculateThresholds();

    // Exponential smoothing over the last n folded minutes (at least 30) once the first ten
    // are averaged plainly.
    void setMovingAverageDuration(int n);
    void setStallMultiplier(std::int32_t multiplier) { stallMultiplier_ = multiplier; }
    void setSlowDeviationMultiplier(std::int32_t multiplier) { slowDeviationMultiplier_ = multiplier; }
    void setVerySlowDeviationMultiplier(std::int32_t multiplier) { verySlowDeviationMultiplier_ = multiplier; }
    // A percentage other than 0 puts the threshold that far above the average instead of a
    // multiple of the deviation.
    void setSlowPercentage(std::int32_t percentage) { slowPercentage_ = percentage; }
    void setVerySlowPercentage(std::int32_t percentage) { verySlowPercentage_ = percentage; }

    // The current minute: its number of samples and, from two on, their minimum, mean, maximum
    // and variance.
    friend std::ostream& operator<<(std::ostream& out, const AverageAggregator& aggregator);

private:
    // Samples summed up: their number, extremes, total and population variance.
    struct Samples {
        std::uint64_t count = 0;
        std::int64_t min = std::numeric_limits<std::int64_t>::max();
        std::int64_t max = std::numeric_limits<std::int64_t>::min();
        std::int64_t total = 0;
        double variance = 0;

        void add(std::int64_t timeTakenMillis);
        void merge(const Samples& other);
        // Inline: every sample's step of the variance needs it.
        double mean() const { return count == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(count); }
    };

    struct alignas(64) Stripe {
        // Guards samples, the current minute's samples of the stripe's threads; a leaf.
        SpinLock lock;
        Samples samples;
    };

    // The current minute's samples: those carried over merged with every stripe's; the stripes
    // are emptied into the carried ones when take is true.
    Samples currentMinute(bool take) const;

    const Logger& logger_;
    mutable std::array<Stripe, kThreadStripes> stripes_;
    // A minute too short to fold, kept for the next one.
    Samples carried_;
    std::int32_t stallMultiplier_ = kDefaultStallMultiplier;
    std::int32_t completedIntervals_ = 0;
    double smoothedAverage_ = 0;
    double smoothedDeviation_ = 0;
    double smoothingFactor_;
    std::int32_t slowDeviationMultiplier_ = kDefaultDeviationMultiplier;
    std::int32_t verySlowDeviationMultiplier_ = kDefaultDeviationMultiplier;
    std::int32_t slowPercentage_ = 0;
    std::int32_t verySlowPercentage_ = 0;
};

}  // namespace agent
}  // namespace vln
