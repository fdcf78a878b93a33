#pragma once

#include <cstdint>

#include "TransactionMonitor.pb.h"
#include "agent/concurrency/SeqLock.h"
#include "agent/metrics/BusinessTransactionRuntime.h"
#include "agent/transactions/AverageAggregator.h"

namespace vln {
namespace agent {

class Logger;

// The response-time thresholds of one business transaction and the classification of its
// requests against them. Each threshold is either fixed by the controller (static) or learned
// once a minute from the transaction's response times. A threshold of 0 is not set: every
// request is normal until the configuration or the first minute sets the thresholds. The
// owner serialises the minute's update, the average and configuration; samples and
// classification run on any thread meanwhile, without the owner's lock (each change of the
// thresholds is published whole for them).
class TransactionThresholds {
public:
    // How the controller asks for a threshold to be evaluated; NONE until it said anything.
    enum class Kind : std::uint8_t { NONE = 0, PERCENTAGE_DEVIATION = 1, STATIC = 2, STANDARD_DEVIATION = 3 };

    explicit TransactionThresholds(const Logger& logger);

    // One completed request of the current minute; any thread.
    void addSample(std::int64_t timeTakenMillis) { aggregator_.addSample(timeTakenMillis); }
    // Mean response time of the current minute; 0 without requests.
    double average() const { return aggregator_.average(); }
    // The minute's update: every threshold not fixed by the controller takes its learned value.
    void calculateThresholds();
    // Any thread.
    BusinessTransactionRuntime runtimeStatus(std::int64_t timeTakenMillis) const;

    // Applies the slow, very slow and stall parts of the controller's configuration.
    void update(const com::orrisant::ee::dto::pb::BTRequestThresholds& thresholds);

    // Any thread.
    std::int64_t slowThreshold() const { return published_.load().slow; }

private:
    // One of the two deviation-based thresholds, with the aggregator settings it drives.
    struct DeviationThreshold {
        std::int64_t& value;
        Kind& kind;
        void (AverageAggregator::*setMultiplier)(std::int32_t);
        void (AverageAggregator::*setPercentage)(std::int32_t);
    };

    void updateDeviationThreshold(bool present, const com::orrisant::ee::dto::pb::RequestThreshold& configured,
                                  const DeviationThreshold& threshold);
    void updateStallThreshold(const com::orrisant::ee::dto::pb::BTRequestThresholds& thresholds);
    void publish() { published_.store({slow_, verySlow_, stall_}); }

    AverageAggregator aggregator_;
    std::int64_t slow_ = 0;
    Kind slowKind_ = Kind::NONE;
    std::int64_t verySlow_ = 0;
    Kind verySlowKind_ = Kind::NONE;
    std::int64_t stall_ = 0;
    bool stallDisabled_ = false;
    // slow_, verySlow_ and stall_ as the threads that classify read them: always one whole set
    // (half of one set and half of another could call a request slow that neither calls slow),
    // read without writing anything shared.
    struct Published {
        std::int64_t slow = 0;
        std::int64_t verySlow = 0;
        std::int64_t stall = 0;
    };
    SeqLock<Published> published_;
};

// Inline: every finished request classifies its time at least twice.
inline BusinessTransactionRuntime TransactionThresholds::runtimeStatus(std::int64_t timeTakenMillis) const {
    const Published thresholds = published_.load();
    if (thresholds.slow == 0 || thresholds.verySlow == 0 || timeTakenMillis <= thresholds.slow) {
        return BusinessTransactionRuntime::NORMAL;
    }
    if (timeTakenMillis <= thresholds.verySlow) {
        return BusinessTransactionRuntime::SLOW;
    }
    if (thresholds.stall != 0 && timeTakenMillis > thresholds.stall) {
        return BusinessTransactionRuntime::STALL;
    }
    return BusinessTransactionRuntime::VERY_SLOW;
}

}  // namespace agent
}  // namespace vln
