#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "AppAgentMetricData.pb.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/MetricDefinition.h"

namespace vln {
namespace agent {
namespace metrics {

// Calls, errors and average response time under one metric path prefix: the metrics that
// every named transaction, tier, backend, exit-call and information-point container shares.
// The container registers on its first report that canRegisterMetrics() allows, and only
// then: a metric the registry refuses is not offered again. Reports made while registration
// is not allowed are still recorded and discarded at the rollup.
// Destroying it does not forget its metrics: each registrable subclass does so itself.
class AppAgentMetrics : public MetricContainer {
public:
    explicit AppAgentMetrics(MetricRegistry& registry);
    ~AppAgentMetrics() override;

    void registerMetrics() override;
    void unRegisterMetrics() override;
    void onRollup(velanor::pb::Agent::MetricDataRequest& request) override;

    // One finished call that took timeMillis.
    virtual void reportCall(std::int64_t timeMillis);
    // count finished calls that each took timeMillis, counted as one report.
    virtual void reportCalls(std::int64_t timeMillis, std::int64_t count);
    virtual void reportErrors(std::int64_t count);

    // Calls and errors counted since the last rollup; an aggregated report adds all its calls.
    std::int64_t callsPerMin() const;
    std::int64_t errorsPerMin() const;
    // True when none of the three metrics holds data this minute.
    bool empty() const;

    // The prefix of every metric path of the container: the prefix proper, "|", then the
    // exit-call category piece.
    std::string generateMetricNamePrefix() const;

protected:
    virtual void appendMetricNamePrefix(std::ostringstream& out) const = 0;
    // Writes nothing: only exit-call and backend containers have a category.
    virtual void appendExitCallCategory(std::ostringstream& out) const;

    // Registers the whole container once, the first time registration is allowed.
    void registerLazily();

private:
    MetricDefinition callsPerMinute_;
    MetricDefinition errorsPerMinute_;
    MetricDefinition averageResponseTime_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
