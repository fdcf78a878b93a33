#pragma once

#include <cstdint>

#include "TransactionMonitor.pb.h"
#include "agent/concurrency/SeqLock.h"
#include "agent/core/Logger.h"

namespace vln {
namespace agent {

// The controller's snapshot collection policy of one business transaction and the answers the
// snapshot decision asks of it. The policy is replaced whole on each configuration update while
// transaction threads query it; every query works on one whole copy, old or new. Every request
// of every thread asks, so the copy is the few values the queries read, behind a sequence count
// that readers do not write. Without a policy every query answers false or 0.
class SnapshotPolicy {
public:
    using CollectionPolicy = com::orrisant::ee::dto::pb::SnapshotCollectionPolicy;

    explicit SnapshotPolicy(const Logger& logger);
    SnapshotPolicy(const SnapshotPolicy&) = delete;
    SnapshotPolicy& operator=(const SnapshotPolicy&) = delete;

    // Keeps a private copy of the policy.
    void updatePolicy(const CollectionPolicy& policy);

    bool occurrenceSnapshotsEnabled() const;
    // Every how many calls an occurrence snapshot is taken; -1 when occurrence snapshots are off.
    std::int32_t occurrenceSnapshotFrequency() const;
    // Every how many minutes a periodic snapshot is due; -1 when periodic snapshots are off.
    std::int32_t periodicSnapshotFrequency() const;
    // Length in minutes of an on-demand diagnostic session; 0 when none is being collected.
    std::int32_t onDemandSnapshotDuration() const;

    // Settings of the automatic diagnostic sessions started on slow or erroneous volume.
    bool automaticCollectionEnabled() const;
    std::int32_t automaticSlowVolumePercentageThreshold() const;
    std::int32_t automaticErrorVolumePercentageThreshold() const;
    std::int32_t onSLAViolationSnapshotCollectionDurationInMinutes() const;
    std::int32_t OnSLAViolationSnapshotCollectionPerMinute() const;

    // Whether the call with this count (1 for the first call) is an occurrence snapshot.
    bool isSnapshotRequired(std::uint32_t callCount) const;

    // What the queries read of one policy. A request's start asks several questions of the policy
    // and reads it once for all of them, as one whole copy.
    struct Values {
        bool present = false;
        bool occurrenceEnabled = false;
        bool periodicEnabled = false;
        bool collectingOnDemand = false;
        bool automaticEnabled = false;
        std::int32_t nthOccurrence = 0;
        std::int32_t minuteFrequency = 0;
        std::int32_t onDemandDuration = 0;
        std::int32_t onDemandRemaining = 0;
        std::int32_t slowVolumePercentage = 0;
        std::int32_t errorVolumePercentage = 0;
        std::int32_t slaViolationDuration = 0;
        std::int32_t slaViolationSnapshotsPerMinute = 0;
    };
    Values values() const { return policy_.load(); }
    static std::int32_t periodicSnapshotFrequency(const Values& values);
    bool isSnapshotRequired(const Values& values, std::uint32_t callCount) const;

private:
    const Logger& logger_;
    // The current policy's values: every request reads them without writing, retrying when a
    // replacement overlapped; replacements take turns on the odd count.
    SeqLock<Values> policy_;
};

}  // namespace agent
}  // namespace vln
