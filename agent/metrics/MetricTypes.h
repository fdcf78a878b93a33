#pragma once

#include <cstdint>

namespace vln {
namespace agent {

// How the values of one metric are combined within a minute.
enum class MetricAggregatorType : int {
    AVERAGE = 0,
    ADVANCED_AVERAGE = 1,
    SUM = 2,
    OBSERVATION = 3,
    OBSERVATION_FOREVERINCREASING = 4,
    PERCENTILE = 5
};

// How the controller combines minutes into longer periods.
enum class MetricTimeRollupType : int { AVERAGE = 0, SUM = 1, CURRENT = 2 };

// How the controller combines the nodes of a tier.
enum class MetricClusterRollupType : int { INDIVIDUAL = 0, COLLECTIVE = 1 };

// How the controller fills minutes without data.
enum class MetricHoleHandlingType : int { RATE_COUNTER = 0, REGULAR_COUNTER = 1 };

namespace metrics {

// Set by the metric registry from the controller's registration answer.
enum class MetricRegistrationState : std::int32_t { UNREGISTERED = 0, REGISTERED = 1, INVALID = 2 };

}  // namespace metrics
}  // namespace agent
}  // namespace vln
