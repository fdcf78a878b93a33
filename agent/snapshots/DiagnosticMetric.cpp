#include "agent/snapshots/DiagnosticMetric.h"

#include <unordered_map>

#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/RollupKinds.h"
#include "agent/snapshots/DiagnosticData.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

const char* const kPrefix = "BTM|Application Diagnostic Data|";
const char* const kErrorsPerMinute = "Errors per Minute";

// The diagnostic types that have metric paths, by the text their paths carry.
const std::unordered_map<int, const char*> diagnosticTypeToString = {
    {velanor::pb::Agent::Objects::ERROR, "Error"},
    {velanor::pb::Agent::Objects::TRACKED_OBJECT, "OIT"},
    {velanor::pb::Agent::Objects::SERVICE_ENDPOINT, "SEP"},
};

}  // namespace

DiagnosticMetric::DiagnosticMetric(MetricRegistry& registry, DiagnosticData& diagnosticData)
    : MetricContainer(registry),
      diagnosticData_(diagnosticData),
      errorsPerMinute_(perMinuteCountDefinition(registry.logger())) {}

DiagnosticMetric::~DiagnosticMetric() {
    if (registered()) {
        DiagnosticMetric::unRegisterMetrics();
        setRegistered(false);
    }
}

bool DiagnosticMetric::canRegisterMetrics() const {
    const auto id = diagnosticData_.registeredId();
    return id && *id > 0;
}

// Only errors are reported into, so only a type with a path text can come here.
void DiagnosticMetric::registerMetrics() {
    const auto text = diagnosticTypeToString.find(diagnosticData_.type());
    if (text == diagnosticTypeToString.end()) {
        return;
    }
    registerMetric(errorsPerMinute_, generateMetricNamePrefix(text->second) + kErrorsPerMinute);
}

void DiagnosticMetric::unRegisterMetrics() { forgetMetric(errorsPerMinute_); }

void DiagnosticMetric::onRollup(velanor::pb::Agent::MetricDataRequest& request) {
    const std::lock_guard<std::mutex> lock(mutex_);
    errorsPerMinute_.forceRollupMetric(request);
}

// Errors met before the controller gave the diagnostic its id are never sent, so they are not
// recorded: the first report after the id registers the container and counts from there.
void DiagnosticMetric::reportErrors(std::int64_t count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!registered() && canRegisterMetrics()) {
        setRegistered(true);
        registerMetrics();
    }
    if (registered()) {
        errorsPerMinute_.report(count);
    }
}

std::string DiagnosticMetric::generateMetricNamePrefix(const char* typeText) const {
    return std::string(kPrefix) + typeText + ":" + std::to_string(diagnosticData_.registeredId().value_or(0)) + "|";
}

TrackedObjectMetrics::TrackedObjectMetrics(MetricRegistry& registry, DiagnosticData& diagnosticData)
    : DiagnosticMetric(registry, diagnosticData),
      instanceCount_(perMinuteCountDefinition(registry.logger())),
      shallowSize_(perMinuteCountDefinition(registry.logger())) {}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
