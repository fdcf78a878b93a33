#pragma once

#include <cstdint>
#include <mutex>

#include "agent/metrics/AppAgentMetrics.h"

namespace vln {
namespace agent {
namespace metrics {

// Calls, errors and response time of a container that application threads report into while
// they hold the agent lock only shared: each report, with the lazy registration it may
// trigger, runs under the container's own mutex. Registration notices, rollup and
// destruction run under the exclusive hold and take no lock here.
// Destruction forgets the three shared metrics when registered.
class SerialisedAppAgentMetrics : public AppAgentMetrics {
public:
    explicit SerialisedAppAgentMetrics(MetricRegistry& registry);
    ~SerialisedAppAgentMetrics() override;

    void reportCall(std::int64_t timeMillis) override;
    void reportCalls(std::int64_t timeMillis, std::int64_t count) override;
    void reportErrors(std::int64_t count) override;

    // Registers the container once, when not registered yet and registration is allowed.
    void registerIfAllowed();
    // Forgets the metrics when registered, after which they may register again.
    void unRegisterIfRegistered();

protected:
    std::mutex& reportMutex() const { return reportMutex_; }

private:
    mutable std::mutex reportMutex_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
