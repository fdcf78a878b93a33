#pragma once

#include "agent/core/Logger.h"
#include "agent/metrics/MetricDefinition.h"

namespace vln {
namespace agent {
namespace metrics {

// The definitions that the named containers build their metrics from, by the rollup types
// the controller expects of each kind.

// A count per minute (calls, errors of every kind), averaged over time, summed over nodes.
MetricDefinition perMinuteCountDefinition(const Logger& logger);
// Response times in milliseconds, averaged over time and kept per node.
MetricDefinition responseTimeDefinition(const Logger& logger);
// A count of calls of one class (slow, very slow, stalled), summed over time and nodes.
MetricDefinition callClassCountDefinition(const Logger& logger);

}  // namespace metrics
}  // namespace agent
}  // namespace vln
