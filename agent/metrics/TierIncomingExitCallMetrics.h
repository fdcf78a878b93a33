#pragma once

#include <cstdint>
#include <string>

#include "agent/metrics/TierMetrics.h"

namespace vln {
namespace agent {
namespace metrics {

// The tier's calls that arrive from one upstream source through one exit call type.
class TierIncomingExitCallMetrics : public TierMetrics {
public:
    enum class UpstreamAppType : std::int32_t {
        SAME_APPLICATION = 0,
        OTHER_APPLICATION = 1,
        FEDERATED_APPLICATION = 2
    };

    TierIncomingExitCallMetrics(MetricRegistry& registry, const AgentState& state, UpstreamAppType upstreamAppType,
                                const std::string& exitCallType, std::int64_t upstreamAppId,
                                const std::string& upstreamComponent);
    ~TierIncomingExitCallMetrics() override;

protected:
    void appendMetricNamePrefix(std::ostringstream& out) const override;

private:
    const UpstreamAppType upstreamAppType_;
    const std::string exitCallType_;
    const std::int64_t upstreamAppId_;
    const std::string upstreamComponent_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
