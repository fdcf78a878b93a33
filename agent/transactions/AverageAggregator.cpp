#include "agent/transactions/AverageAggregator.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <ostream>

#include "agent/core/LoggerAdapter.h"
#include "agent/metrics/WrappingArithmetic.h"

namespace vln {
namespace agent {

namespace {

const char* const kSkipUpdating = "Skip updating statistics, completed transaction count=";

// Exponential smoothing over at least 30 minutes: the factor is 2 / (minutes + 1).
constexpr int kMinimumMovingAverageDuration = 30;
// The first minutes are averaged plainly, so that one early minute does not dominate.
constexpr std::int32_t kPlainAverageIntervals = 10;
// Until this many minutes are known the deviation is too unsettled to widen the thresholds.
constexpr std::int32_t kDeviationRuleIntervals = 30;
constexpr double kMinimumDeviationBase = 200.0;

double smoothingFactorOver(int minutes) { return 2.0 / (minutes + 1.0); }

}  // namespace

AverageAggregator::AverageAggregator(const Logger& logger)
    : logger_(logger), smoothingFactor_(smoothingFactorOver(kMinimumMovingAverageDuration)) {}

void AverageAggregator::setMovingAverageDuration(int n) {
    smoothingFactor_ = smoothingFactorOver(std::max(n, kMinimumMovingAverageDuration));
}

// The variance is kept exact for the samples so far at each step, without keeping them.
void AverageAggregator::Samples::add(std::int64_t timeTakenMillis) {
    const std::uint64_t previous = count;
    min = std::min(min, timeTakenMillis);
    max = std::max(max, timeTakenMillis);
    total = metrics::wrappingAdd(total, timeTakenMillis);
    count = previous + 1;
    if (count > 1) {
        // A minute's count stays far below 2^63, where a signed conversion gives the same double
        // as the unsigned one in one instruction instead of six.
        const auto before = static_cast<double>(static_cast<std::int64_t>(previous));
        const auto now = static_cast<double>(static_cast<std::int64_t>(count));
        const double deviation = static_cast<double>(timeTakenMillis) - static_cast<double>(total) / now;
        variance = variance * before / now + deviation * deviation / before;
    }
}

// The two groups' variances weighted by their shares, plus the spread of their means around
// the common one. Merging into nothing copies, so one group alone keeps its values exactly.
void AverageAggregator::Samples::merge(const Samples& other) {
    if (other.count == 0) {
        return;
    }
    if (count == 0) {
        *this = other;
        return;
    }
    const double merged = static_cast<double>(count) + static_cast<double>(other.count);
    const double share = static_cast<double>(count) / merged;
    const double otherShare = static_cast<double>(other.count) / merged;
    const double meanDistance = other.mean() - mean();
    variance = share * variance + otherShare * other.variance + meanDistance * meanDistance * share * otherShare;
    min = std::min(min, other.min);
    max = std::max(max, other.max);
    total = metrics::wrappingAdd(total, other.total);
    count += other.count;
}

void AverageAggregator::addSample(std::int64_t timeTakenMillis) {
    Stripe& stripe = stripes_[threadStripe()];
    const std::lock_guard<SpinLock> lock(stripe.lock);
    stripe.samples.add(timeTakenMillis);
}

AverageAggregator::Samples AverageAggregator::currentMinute(bool take) const {
    Samples minute = carried_;
    for (Stripe& stripe : stripes_) {
        const std::lock_guard<SpinLock> lock(stripe.lock);
        minute.merge(stripe.samples);
        if (take) {
            stripe.samples = Samples();
        }
    }
    return minute;
}

double AverageAggregator::average() const { return currentMinute(false).mean(); }

// The stripes are emptied in the same hold that reads them, so a sample added meanwhile
// counts in this minute or in the next, never in both or neither.
bool AverageAggregator::updateStatistics() {
    const Samples minute = currentMinute(true);
    if (minute.count < 2) {
        carried_ = minute;
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kSkipUpdating << minute.count;
        return completedIntervals_ != 0;
    }
    carried_ = Samples();
    const double mean = minute.mean();
    const double deviation = std::sqrt(minute.variance);
    const std::int32_t k = completedIntervals_;
    if (k < kPlainAverageIntervals) {
        smoothedAverage_ = (smoothedAverage_ * k + mean) / (k + 1);
        smoothedDeviation_ = (smoothedDeviation_ * k + deviation) / (k + 1);
    } else {
        smoothedAverage_ = smoothingFactor_ * mean + (1 - smoothingFactor_) * smoothedAverage_;
        smoothedDeviation_ = smoothingFactor_ * deviation + (1 - smoothingFactor_) * smoothedDeviation_;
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
    result.slow =
        slowPercentage_ != 0 ? std::lround(slowPercentage_ * average / 100 + average) : std::lround(base + average);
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

std::ostream& operator<<(std::ostream& out, const AverageAggregator& aggregator) {
    const AverageAggregator::Samples minute = aggregator.currentMinute(false);
    out << "num " << minute.count;
    if (minute.count > 1) {
        out << " min " << minute.min << " avg " << minute.total / static_cast<std::int64_t>(minute.count) << " max "
            << minute.max << " var " << minute.variance;
    }
    return out;
}

}  // namespace agent
}  // namespace vln
