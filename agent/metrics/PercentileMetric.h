#pragma once

#include <cstdint>
#include <string>

#include "agent/metrics/Metric.h"

namespace vln {
namespace agent {

class ExtendedPSquareAccumulator;

namespace metrics {

class MetricDefinition;

// Sends one percentile of an estimator that it shares with the other percentiles of its
// container. The container feeds and clears the estimator; this metric only reads it, so it
// must not outlive it.
class PercentileMetric : public Metric {
public:
    std::int64_t count() const override;

protected:
    void populate(velanor::pb::Agent::Metric* element) const override;

private:
    friend class MetricDefinition;
    PercentileMetric(const std::string& name, const ExtendedPSquareAccumulator& accumulator, unsigned short index);

    const ExtendedPSquareAccumulator& accumulator_;
    const unsigned short index_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace vln
