#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "AppAgentMetricData.pb.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/MetricDefinition.h"

namespace vln {
namespace agent {

class DiagnosticData;

namespace metrics {

// The errors per minute of one piece of application diagnostic data, under
// "BTM|Application Diagnostic Data|<type>:<id>|". Owned by its diagnostic; registers on the
// first report after the controller gave the diagnostic a positive id; reports before that are
// not recorded.
//
// Thread safety: requests report their errors on application threads under the shared agent
// lock, so reports, the lazy registration and the rollup hold the container's mutex. Lock
// order: this mutex, then the diagnostic's, then the metric registry's.
class DiagnosticMetric : public MetricContainer {
public:
    DiagnosticMetric(MetricRegistry& registry, DiagnosticData& diagnosticData);
    ~DiagnosticMetric() override;

    // The diagnostic holds a controller record with an id above 0.
    bool canRegisterMetrics() const override;
    void registerMetrics() override;
    void unRegisterMetrics() override;
    void onRollup(velanor::pb::Agent::MetricDataRequest& request) override;

    void reportErrors(std::int64_t count);

    // "BTM|Application Diagnostic Data|" + typeText + ":" + the registered id + "|".
    std::string generateMetricNamePrefix(const char* typeText) const;

protected:
    DiagnosticData& diagnosticData() const { return diagnosticData_; }

private:
    DiagnosticData& diagnosticData_;
    // Guards errorsPerMinute_: reports, registration and rollup; taken before the diagnostic's own.
    mutable std::mutex mutex_;
    MetricDefinition errorsPerMinute_;
};

// The container of a tracked object type: room for its live instances and their shallow size.
// Nothing reports into it, so it never registers and sends nothing.
class TrackedObjectMetrics : public DiagnosticMetric {
public:
    TrackedObjectMetrics(MetricRegistry& registry, DiagnosticData& diagnosticData);

private:
    MetricDefinition instanceCount_;
    MetricDefinition shallowSize_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
