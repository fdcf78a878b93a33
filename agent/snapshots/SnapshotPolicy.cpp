#include "agent/snapshots/SnapshotPolicy.h"

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

const char* const kOnDemandContinuesFor = "on demand snapshots will continue for ";
const char* const kMinutes = " minutes";
const char* const kTakingOccurrenceSnapshot = "taking snapshot at occurrence ";

constexpr std::int32_t kFeatureOff = -1;

}  // namespace

SnapshotPolicy::SnapshotPolicy(const Logger& logger) : logger_(logger) {}

void SnapshotPolicy::updatePolicy(const CollectionPolicy& policy) { policy_.replace(policy); }

template <typename Result, typename Read>
Result SnapshotPolicy::read(Result withoutPolicy, Read readPolicy) const {
    return policy_.visit(withoutPolicy, readPolicy);
}

bool SnapshotPolicy::occurrenceSnapshotsEnabled() const {
    return read(false, [](const CollectionPolicy& p) { return p.occurancesnapshotcollectionenabled(); });
}

std::int32_t SnapshotPolicy::occurrenceSnapshotFrequency() const {
    return read(0, [](const CollectionPolicy& p) {
        return p.occurancesnapshotcollectionenabled() ? p.nthoccurance() : kFeatureOff;
    });
}

std::int32_t SnapshotPolicy::periodicSnapshotFrequency() const {
    return read(0, [](const CollectionPolicy& p) {
        return p.collectsnapshotforeverynminutesenabled() ? p.minutefrequency() : kFeatureOff;
    });
}

std::int32_t SnapshotPolicy::onDemandSnapshotDuration() const {
    return read(0, [](const CollectionPolicy& p) {
        return p.collectingondemandsnapshots() ? p.ondemandsnapshotcollectiondurationinminutes() : 0;
    });
}

bool SnapshotPolicy::automaticCollectionEnabled() const {
    return read(false, [](const CollectionPolicy& p) { return p.automaticcollectionenabled(); });
}

std::int32_t SnapshotPolicy::automaticSlowVolumePercentageThreshold() const {
    return read(0, [](const CollectionPolicy& p) { return p.automaticslowvolumepercentagethreshold(); });
}

std::int32_t SnapshotPolicy::automaticErrorVolumePercentageThreshold() const {
    return read(0, [](const CollectionPolicy& p) { return p.automaticerrorvolumepercentagethreshold(); });
}

std::int32_t SnapshotPolicy::onSLAViolationSnapshotCollectionDurationInMinutes() const {
    return read(0, [](const CollectionPolicy& p) { return p.onslaviolationsnapshotcollectiondurationinminutes(); });
}

std::int32_t SnapshotPolicy::OnSLAViolationSnapshotCollectionPerMinute() const {
    return read(0, [](const CollectionPolicy& p) { return p.numberofsnapshotstocollectonslaviolation(); });
}

bool SnapshotPolicy::isSnapshotRequired(std::uint32_t callCount) const {
    const auto policy = policy_.current();
    if (!policy) {
        return false;
    }
    if (policy->collectingondemandsnapshots()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
            << kOnDemandContinuesFor << policy->ondemandsnapshotcollectionremainingdurationinminutes() << kMinutes;
    }
    // The controller's frequency is signed; a negative one reads as a (huge) unsigned period,
    // and 0 means no call is ever an occurrence rather than a division by zero.
    const auto nth = static_cast<std::uint32_t>(policy->nthoccurance());
    if (!policy->occurancesnapshotcollectionenabled() || callCount == 0 || nth == 0 || callCount % nth != 0) {
        return false;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kTakingOccurrenceSnapshot << callCount;
    return true;
}

}  // namespace agent
}  // namespace vln
