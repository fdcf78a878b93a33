#pragma once

#include <string>

#include "AppAgentMetricData.pb.h"
#include "agent/concurrency/Published.h"
#include "agent/core/Logger.h"

namespace vln {
namespace agent {
namespace metrics {

class MetricDefinition;
class MetricRegistry;

// The metric definitions of one owner under one metric path prefix: the unit that registers
// with the metric registry and that the minute rollup walks. The base neither registers nor
// forgets; a container that registered forgets its metrics in its own destructor, before its
// definitions go, so that the registry never holds a metric that no longer exists.
// The base has no lock: each container that application threads report into concurrently
// (under the shared agent lock) serialises its reports, registration and rollup itself.
class MetricContainer {
public:
    explicit MetricContainer(MetricRegistry& registry);
    MetricContainer(const MetricContainer&) = delete;
    MetricContainer& operator=(const MetricContainer&) = delete;
    virtual ~MetricContainer();

    virtual bool canRegisterMetrics() const;
    virtual void registerMetrics() = 0;
    virtual void unRegisterMetrics() = 0;
    // Rolls every definition of the container into the minute's upload.
    virtual void onRollup(velanor::pb::Agent::MetricDataRequest& request) = 0;

protected:
    // True when the registry queued the definition's metric for registration under the path.
    bool registerMetric(MetricDefinition& definition, const std::string& path);
    void forgetMetric(MetricDefinition& definition);

    Logger& logger() const { return logger_; }
    MetricRegistry& registry() const { return registry_; }
    // Readable without the owner's lock: reporters choose their path by it.
    bool registered() const { return registered_.load(); }
    void setRegistered(bool registered) { registered_.store(registered); }

private:
    Logger& logger_;
    MetricRegistry& registry_;
    Published<bool> registered_{false};
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
