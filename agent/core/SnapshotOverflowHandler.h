#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>

#include "agent/concurrency/RelaxedCounter.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/OverflowHandler.h"
#include "agent/core/RepeatedLineLimit.h"

namespace vln {
namespace agent {

enum BTSnapshotType {
    BT_SNAPSHOT_NONE = 0,
    BT_SNAPSHOT_ORIGINATING = 1,
    BT_SNAPSHOT_CONTINUING = 2,
    BT_SNAPSHOT_ERROR = 3
};

// Keeps the snapshots of an agent within the concurrent and per-minute limits of the node
// properties, and reports once a minute how often it refused one. Checks and counter updates
// take no lock: transaction contexts call them from any thread.
class SnapshotOverflowHandler : public AppAgentOverflowHandler {
public:
    // True while the snapshot manager's upload queue is at its size limit.
    using QueueSizeLimitReached = std::function<bool()>;

    SnapshotOverflowHandler(const AgentState& state, QueueSizeLimitReached queueSizeLimitReached);

    // Counts a refusal; the caller calls startedSnapshot when it really starts one.
    bool canStartSnapshot(BTSnapshotType type) const;
    void startedSnapshot(BTSnapshotType type);
    void stoppedSnapshot(BTSnapshotType type);

    bool isWithinLimitForOriginatingSnapshot() const;
    bool isWithinLimitForContinuingSnapshot() const;
    bool isWithinLimitForErrorSnapshot() const;

    void resetPerMinCounters();
    void reportOverflow() override;

    // The line of a request whose snapshot these limits refused comes with every such request;
    // its writers thin it out through this.
    RepeatedLineLimit& refusedSnapshotLines() const { return refusedSnapshotLines_; }
    // The same for the line of an error refused its snapshot by its own transaction's minute
    // quota, which comes first: one limit for every transaction of the agent.
    RepeatedLineLimit& transactionQuotaLines() const { return transactionQuotaLines_; }

    friend std::ostream& operator<<(std::ostream& os, const SnapshotOverflowHandler& handler);

private:
    // Within both the started-this-minute and the running limit; logs the overflow otherwise.
    bool isWithinLimits(const char* overflowText, const RelaxedCounter<std::uint64_t>& thisMinute,
                        const NodeProperty& perMinuteLimit, const RelaxedCounter<std::uint64_t>& concurrent,
                        const NodeProperty& concurrentLimit) const;

    const QueueSizeLimitReached queueSizeLimitReached_;
    mutable RepeatedLineLimit refusedSnapshotLines_;
    mutable RepeatedLineLimit transactionQuotaLines_;

    const NodeProperty& maxOriginatingConcurrent_;
    const NodeProperty& maxOriginatingPerMinute_;
    const NodeProperty& maxContinuingConcurrent_;
    const NodeProperty& maxContinuingPerMinute_;
    const NodeProperty& maxErrorPerMinute_;

    RelaxedCounter<std::uint64_t> originatingConcurrent_;
    RelaxedCounter<std::uint64_t> originatingThisMinute_;
    RelaxedCounter<std::uint64_t> continuingConcurrent_;
    RelaxedCounter<std::uint64_t> continuingThisMinute_;
    RelaxedCounter<std::uint64_t> errorThisMinute_;
    mutable RelaxedCounter<std::uint64_t> refusalsThisMinute_;
};

// The limit trackers of the current minute.
std::ostream& operator<<(std::ostream& os, const SnapshotOverflowHandler& handler);

}  // namespace agent
}  // namespace vln
