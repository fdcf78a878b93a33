#pragma once

#include <cstdint>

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
// derives the slow, very slow and stall thresholds from them. No lock: the owner serialises
// samples, the minute's fold and the configuration changes.
class AverageAggregator {
public:
    static constexpr std::int64_t kDefaultSlow = 300;
    static constexpr std::int64_t kDefaultVerySlow = 400;
    static constexpr std::int64_t kDefaultStall = 1800000;
    static constexpr std::int32_t kDefaultStallMultiplier = 300;
    static constexpr std::int32_t kDefaultDeviationMultiplier = 3;

    explicit AverageAggregator(const Logger& logger);

    // One completed request of the current minute.
    void addSample(std::int64_t timeTakenMillis);
    // Mean of the current minute's samples; 0 without any.
    double average() const;
    // Folds the current minute when it holds two samples or more, and starts a new one; a
    // minute with fewer carries its samples over. True when any minute has been folded.
    bool updateStatistics();
    // Folds the minute and derives the thresholds; the defaults until a minute was folded.
    ResponseTimeThresholds calculateThresholds();

    void setStallMultiplier(std::int32_t multiplier) { stallMultiplier_ = multiplier; }
    void setSlowDeviationMultiplier(std::int32_t multiplier) { slowDeviationMultiplier_ = multiplier; }
    void setVerySlowDeviationMultiplier(std::int32_t multiplier) { verySlowDeviationMultiplier_ = multiplier; }
    // A percentage other than 0 puts the threshold that far above the average instead of a
    // multiple of the deviation.
    void setSlowPercentage(std::int32_t percentage) { slowPercentage_ = percentage; }
    void setVerySlowPercentage(std::int32_t percentage) { verySlowPercentage_ = percentage; }

private:
    void resetInterval();

    const Logger& logger_;
    std::uint64_t count_ = 0;
    std::int64_t total_ = 0;
    // Population variance of the current minute's samples.
    double variance_ = 0;
    std::int32_t stallMultiplier_ = kDefaultStallMultiplier;
    std::int32_t completedIntervals_ = 0;
    double smoothedAverage_ = 0;
    double smoothedDeviation_ = 0;
    std::int32_t slowDeviationMultiplier_ = kDefaultDeviationMultiplier;
    std::int32_t verySlowDeviationMultiplier_ = kDefaultDeviationMultiplier;
    std::int32_t slowPercentage_ = 0;
    std::int32_t verySlowPercentage_ = 0;
};

}  // namespace agent
}  // namespace vln
