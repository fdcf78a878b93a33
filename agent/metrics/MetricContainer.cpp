/*
 * Passes a container's registrations and removals on to the registry it was built with, whose
 * logger it shares. The base allows registration at any time; a derived container can refuse by
 * overriding canRegisterMetrics.
 */
#include "agent/metrics/MetricContainer.h"

#include "agent/metrics/MetricRegistry.h"

namespace vln {
namespace agent {
namespace metrics {

MetricContainer::MetricContainer(MetricRegistry& registry) : logger_(registry.logger()), registry_(registry) {}

MetricContainer::~MetricContainer() = default;

bool MetricContainer::canRegisterMetrics() const { return true; }

bool MetricContainer::registerMetric(MetricDefinition& definition, const std::string& path) {
    return registry_.registerMetric(definition, path);
}

void MetricContainer::forgetMetric(MetricDefinition& definition) { registry_.forgetMetric(definition); }

}  // namespace metrics
}  // namespace agent
}  // namespace vln
