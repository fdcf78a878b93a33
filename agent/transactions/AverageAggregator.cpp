#include "agent/transactions/AverageAggregator.h"

#include <algorithm>
#include <cmath>

#include "agent/core/LoggerAdapter.h"
#include "agent/metrics/WrappingArithmetic.h"

namespace vln {
namespace agent {

namespace {

const char* const kSkipUpdating = "Skip updating statistics, completed transaction count=";

// Exponential smoothing over 30 minutes: 2 / (30 + 1).
constexpr double kSmoothingFactor = 2.0 / 31.0;
// The first minutes are averaged plainly, so that one early minute does not dominate.
constexpr std::int32_t kPlainAverageIntervals = 10;
// Until this many minutes are known the deviation is too unsettled to widen the thresholds.
constexpr std::int32_t kDeviationRuleIntervals = 30;
constexpr double kMinimumDeviationBase = 200.0;

}  // namespace

AverageAggregator::AverageAggregator(const Logger& logger) : logger_(logger) {}

// The variance is kept exact for the samples so far at each step, without keeping them.
void AverageAggregator::addSample(std::int64_t timeTakenMillis) {
    const std::uint64_t previous = count_;
    total_ = metrics::wrappingAdd(total_, timeTakenMillis);
    count_ = previous + 1;
    if (count_ > 1) {
        const double mean = static_cast<double>(total_) / static_cast<double>(count_);
        const double deviation = static_cast<double>(timeTakenMillis) - mean;
        variance_ = variance_ * static_cast<double>(previous) / static_cast<double>(count_) +
                    deviation * deviation / static_cast<double>(previous);
    }
}

double AverageAggregator::average() const {
    return count_ == 0 ? 0.0 : static_cast<double>(total_) / static_cast<double>(count_);
}

bool AverageAggregator::updateStatistics() {
    if (count_ < 2) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kSkipUpdating << count_;
        return completedIntervals_ != 0;
    }
    const double mean = average();
    const double deviation = std::sqrt(variance_);
    resetInterval();
    const std::int32_t k = completedIntervals_;
    if (k < kPlainAverageIntervals) {
        smoothedAverage_ = (smoothedAverage_ * k + mean) / (k + 1);
        smoothedDeviation_ = (smoothedDeviation_ * k + deviation) / (k + 1);
    } else {
        smoothedAverage_ = kSmoothingFactor * mean + (1 - kSmoothingFactor) * smoothedAverage_;
        smoothedDeviation_ = kSmoothingFactor * deviation + (1 - kSmoothingFactor) * smoothedDeviation_;
    }
    completedIntervals_ = k + 1;
    return true;
}

ResponseTimeThresholds AverageAggregator::calculateThresholds() {
    ResponseTimeThresholds result{kDefaultSlow, kDefaultVerySlow, kDefaultStall};
    if (!updateStatistics()) {
        return result;
    }
    const double average = smoothedAverage_;
    double base = kMinimumDeviationBase;
    if (completedIntervals_ > kDeviationRuleIntervals) {
        base = std::max(slowDeviationMultiplier_ * smoothedDeviation_, kMinimumDeviationBase);
    }
    result.slow = slowPercentage_ != 0 ? std::lround(slowPercentage_ * average / 100 + average)
                                       : std::lround(base + average);
    result.verySlow = verySlowPercentage_ != 0 ? std::lround(verySlowPercentage_ * average / 100 + average)
                                               : std::lround(verySlowDeviationMultiplier_ * base + average);
    if (completedIntervals_ > 1) {
        double stall = smoothedDeviation_ * stallMultiplier_ + average;
        if (smoothedDeviation_ > 0.5 * average) {
            stall = std::max(average * stallMultiplier_, stall);
        }
        result.stall = std::lround(stall);
    }
    return result;
}

void AverageAggregator::resetInterval() {
    count_ = 0;
    total_ = 0;
    variance_ = 0;
}

}  // namespace agent
}  // namespace vln
