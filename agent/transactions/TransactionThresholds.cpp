/*
 * Combines configured and learned response-time thresholds into the set that classification reads.
 * update records which thresholds are fixed and passes the deviation settings to the aggregator;
 * calculateThresholds later overwrites the others with what the aggregator learned under those
 * settings. Both work on plain members and publish once at their end, so they must not run at the
 * same time, and a change to a member stays invisible to classifying threads until then.
 */
#include "agent/transactions/TransactionThresholds.h"

#include <cmath>
#include <limits>
#include <string>

namespace vln {
namespace agent {

namespace {

const std::string kPercentageDev = "PERCENTAGE_DEVIATION";
const std::string kStaticType = "STATIC";
const std::string kStdDev = "STANDARD_DEVIATION";

// The controller's multiplier truncated toward zero; a value no 32-bit integer can hold is
// clamped, and one that is not a number counts as 0.
std::int32_t truncatedMultiplier(float value) {
    // Not a number fails both range comparisons below and would reach the cast, whose result is
    // then undefined.
    if (std::isnan(value)) {
        return 0;
    }
    // The bounds are doubles because a float cannot hold 2147483647 exactly. Values strictly
    // between them are cast: 2.9 gives 2 and -2.9 gives -2.
    constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
    constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
    if (value <= kLowest) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (value >= kHighest) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

TransactionThresholds::TransactionThresholds(const Logger& logger) : aggregator_(logger) {}

void TransactionThresholds::calculateThresholds() {
    const ResponseTimeThresholds learned = aggregator_.calculateThresholds();
    // Kind::NONE learns too. With a static slow threshold of 800 and learned values of 650 and
    // 1200, slow stays 800 and an unfixed very slow becomes 1200.
    if (slowKind_ != Kind::STATIC) {
        slow_ = learned.slow;
    }
    if (verySlowKind_ != Kind::STATIC) {
        verySlow_ = learned.verySlow;
    }
    if (!stallDisabled_) {
        stall_ = learned.stall;
    }
    publish();
}

void TransactionThresholds::update(const com::orrisant::ee::dto::pb::BTRequestThresholds& thresholds) {
    updateDeviationThreshold(
        thresholds.has_startingnodeslowthreshold(), thresholds.startingnodeslowthreshold(),
        {slow_, slowKind_, &AverageAggregator::setSlowDeviationMultiplier, &AverageAggregator::setSlowPercentage});
    updateDeviationThreshold(thresholds.has_startingnodeextremelyslowthreshold(),
                             thresholds.startingnodeextremelyslowthreshold(),
                             {verySlow_, verySlowKind_, &AverageAggregator::setVerySlowDeviationMultiplier,
                              &AverageAggregator::setVerySlowPercentage});
    updateStallThreshold(thresholds);
    publish();
}

// Without a configuration of this threshold only its kind is forgotten: the value stays until
// the next minute learns a new one.
void TransactionThresholds::updateDeviationThreshold(bool present,
                                                     const com::orrisant::ee::dto::pb::RequestThreshold& configured,
                                                     const DeviationThreshold& threshold) {
    threshold.kind = Kind::NONE;
    if (!present) {
        return;
    }
    // Taken for every evaluation type: a deviation threshold uses this number until
    // calculateThresholds replaces it, and if it is 0, runtimeStatus calls every request normal
    // until then.
    threshold.value = configured.staticthresholdinmillis();
    const std::string& type = configured.evaluationtype();
    // Each deviation kind zeroes the other kind's setting before passing its own, so a switch
    // between them leaves no old value behind. An unknown type matches no branch and stays
    // Kind::NONE.
    if (type == kStdDev) {
        (aggregator_.*threshold.setPercentage)(0);
        threshold.kind = Kind::STANDARD_DEVIATION;
        (aggregator_.*threshold.setMultiplier)(truncatedMultiplier(configured.standarddeviationthreshold()));
    } else if (type == kPercentageDev) {
        (aggregator_.*threshold.setMultiplier)(0);
        threshold.kind = Kind::PERCENTAGE_DEVIATION;
        (aggregator_.*threshold.setPercentage)(configured.percentagethreshold());
    } else if (type == kStaticType) {
        threshold.kind = Kind::STATIC;
    }
}

// An absolute stall of 0 seconds switches stalls off; otherwise the stall threshold is learned
// as a multiple of the deviation.
void TransactionThresholds::updateStallThreshold(const com::orrisant::ee::dto::pb::BTRequestThresholds& thresholds) {
    // Without a stall configuration learning is switched on again, but the multiplier and the
    // current stall value stay until the next calculation.
    stallDisabled_ = false;
    if (!thresholds.has_stallconfig()) {
        return;
    }
    const com::orrisant::ee::dto::pb::StallConfiguration& stall = thresholds.stallconfig();
    if (!stall.absolute()) {
        aggregator_.setStallMultiplier(stall.btslaviolationmultiplier());
    } else if (stall.absolutetimeinsecs() != 0) {
        aggregator_.setStallMultiplier(AverageAggregator::kDefaultStallMultiplier);
    } else {
        stallDisabled_ = true;
        // Cleared here so that the publish in update ends stalls at once: with very slow at 1000,
        // a request of 9000 is then VERY_SLOW.
        stall_ = 0;
        aggregator_.setStallMultiplier(stall.btslaviolationmultiplier());
    }
}

}  // namespace agent
}  // namespace vln
