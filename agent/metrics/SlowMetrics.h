#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "AppAgentMetricData.pb.h"
#include "agent/metrics/BusinessTransactionRuntime.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/MetricDefinition.h"

namespace vln {
namespace agent {
namespace metrics {

// The slow, very slow and stalled calls among a run of requests, counted to be reported at once.
class RuntimeStatusCounts {
public:
    // NORMAL and unknown statuses count nothing.
    // Inline: every request of a run is counted, with one increment of its status's count rather
    // than a comparison with each status.
    void add(BusinessTransactionRuntime status) {
        const auto index = static_cast<std::uint32_t>(status);
        ++byStatus_[index < byStatus_.size() ? index : kNormal];
    }
    std::int64_t slow() const { return countOf(BusinessTransactionRuntime::SLOW); }
    std::int64_t verySlow() const { return countOf(BusinessTransactionRuntime::VERY_SLOW); }
    std::int64_t stalls() const { return countOf(BusinessTransactionRuntime::STALL); }

private:
    static constexpr auto kNormal = static_cast<std::uint32_t>(BusinessTransactionRuntime::NORMAL);

    std::int64_t countOf(BusinessTransactionRuntime status) const {
        return byStatus_[static_cast<std::uint32_t>(status)];
    }

    // Indexed by the status's value; NORMAL's count, where unknown statuses go too, is never read.
    std::array<std::int64_t, static_cast<std::size_t>(BusinessTransactionRuntime::STALL) + 1> byStatus_{};
};

// Counts of slow, very slow and stalled calls, under the path prefix of the container that
// owns them. It never registers by itself: its owner registers it with the owner's prefix.
// No lock of its own: the owner uses it only under the owner's report mutex.
class SlowMetrics : public MetricContainer {
public:
    explicit SlowMetrics(MetricRegistry& registry);
    // Forgets its metrics when registered.
    ~SlowMetrics() override;

    void registerMetrics() override;
    void unRegisterMetrics() override;
    void onRollup(velanor::pb::Agent::MetricDataRequest& request) override;

    // Takes the owner's prefix and registers once, when registration is allowed.
    void registerUnder(const std::string& prefix);
    // Forgets the metrics when registered, after which they may register again.
    void unRegisterIfRegistered();

    // NORMAL and unknown statuses count nothing.
    void reportRuntimeStatus(BusinessTransactionRuntime status);
    // As many reports of each status as counted.
    void reportRuntimeStatuses(const RuntimeStatusCounts& counts);
    // Reports made into the three counters since the last rollup.
    std::int64_t count() const;

private:
    std::string prefix_;
    MetricDefinition slowCalls_;
    MetricDefinition verySlowCalls_;
    MetricDefinition stallCount_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
