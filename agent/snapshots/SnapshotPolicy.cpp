/*
 * Turns a controller's snapshot policy message into plain values and answers questions about them.
 * updatePolicy copies the message's fields into one Values and stores it in policy_ as a unit; the
 * queries load a copy from there and compute their answer from it alone. Callers with several
 * questions can load one copy through values() and pass it to the overloads that take Values, so
 * that their answers agree with each other.
 */
#include "agent/snapshots/SnapshotPolicy.h"

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

const char* const kOnDemandContinuesFor = "on demand snapshots will continue for %1% minutes";
const char* const kTakingOccurrenceSnapshot = "taking snapshot at occurrence ";

constexpr std::int32_t kFeatureOff = -1;

// 0 without a policy, the policy's period while the feature is on, kFeatureOff otherwise.
std::int32_t frequency(bool present, bool enabled, std::int32_t every) {
    // Tested first because a default Values also has its features off: without this test a missing
    // policy would read as kFeatureOff instead of 0.
    if (!present) {
        return 0;
    }
    return enabled ? every : kFeatureOff;
}

}  // namespace

SnapshotPolicy::SnapshotPolicy(const Logger& logger) : logger_(logger) {}

void SnapshotPolicy::updatePolicy(const CollectionPolicy& policy) {
    Values values;
    // A default Values has present false, which is how queries tell "no policy yet" from a policy
    // with everything off.
    values.present = true;
    values.occurrenceEnabled = policy.occurancesnapshotcollectionenabled();
    values.periodicEnabled = policy.collectsnapshotforeverynminutesenabled();
    values.collectingOnDemand = policy.collectingondemandsnapshots();
    values.automaticEnabled = policy.automaticcollectionenabled();
    values.nthOccurrence = policy.nthoccurance();
    values.minuteFrequency = policy.minutefrequency();
    values.onDemandDuration = policy.ondemandsnapshotcollectiondurationinminutes();
    values.onDemandRemaining = policy.ondemandsnapshotcollectionremainingdurationinminutes();
    values.slowVolumePercentage = policy.automaticslowvolumepercentagethreshold();
    values.errorVolumePercentage = policy.automaticerrorvolumepercentagethreshold();
    values.slaViolationDuration = policy.onslaviolationsnapshotcollectiondurationinminutes();
    values.slaViolationSnapshotsPerMinute = policy.numberofsnapshotstocollectonslaviolation();
    // The single store publishes all fields together, so no query can pair a new switch with an
    // old period.
    policy_.store(values);
}

bool SnapshotPolicy::occurrenceSnapshotsEnabled() const { return policy_.load().occurrenceEnabled; }

std::int32_t SnapshotPolicy::occurrenceSnapshotFrequency() const {
    // One load for all three fields; separate loads could straddle an update and mix two policies.
    const Values values = policy_.load();
    return frequency(values.present, values.occurrenceEnabled, values.nthOccurrence);
}

std::int32_t SnapshotPolicy::periodicSnapshotFrequency() const { return periodicSnapshotFrequency(policy_.load()); }

std::int32_t SnapshotPolicy::periodicSnapshotFrequency(const Values& values) {
    return frequency(values.present, values.periodicEnabled, values.minuteFrequency);
}

std::int32_t SnapshotPolicy::onDemandSnapshotDuration() const {
    const Values values = policy_.load();
    // The configured length counts only while a session runs: a duration of 30 with
    // collectingOnDemand false gives 0.
    return values.collectingOnDemand ? values.onDemandDuration : 0;
}

bool SnapshotPolicy::automaticCollectionEnabled() const { return policy_.load().automaticEnabled; }

// This and the three settings below are returned as stored, whether or not automaticEnabled is
// set, so a caller has to ask automaticCollectionEnabled as well.
std::int32_t SnapshotPolicy::automaticSlowVolumePercentageThreshold() const {
    return policy_.load().slowVolumePercentage;
}

std::int32_t SnapshotPolicy::automaticErrorVolumePercentageThreshold() const {
    return policy_.load().errorVolumePercentage;
}

std::int32_t SnapshotPolicy::onSLAViolationSnapshotCollectionDurationInMinutes() const {
    return policy_.load().slaViolationDuration;
}

std::int32_t SnapshotPolicy::OnSLAViolationSnapshotCollectionPerMinute() const {
    return policy_.load().slaViolationSnapshotsPerMinute;
}

bool SnapshotPolicy::isSnapshotRequired(std::uint32_t callCount) const {
    return isSnapshotRequired(policy_.load(), callCount);
}

bool SnapshotPolicy::isSnapshotRequired(const Values& values, std::uint32_t callCount) const {
    if (!values.present) {
        return false;
    }
    // An on-demand session only adds a log line here; the answer still depends on the occurrence
    // rule below.
    if (values.collectingOnDemand) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kOnDemandContinuesFor) % values.onDemandRemaining;
    }
    // The controller's frequency is signed; a negative one reads as a (huge) unsigned period,
    // and 0 means no call is ever an occurrence rather than a division by zero.
    const auto nth = static_cast<std::uint32_t>(values.nthOccurrence);
    // The zero test must stand before the modulo. With nth 10, calls 10 and 20 pass, while call 11
    // leaves 1 and is refused.
    if (!values.occurrenceEnabled || callCount == 0 || nth == 0 || callCount % nth != 0) {
        return false;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kTakingOccurrenceSnapshot << callCount;
    return true;
}

}  // namespace agent
}  // namespace vln
