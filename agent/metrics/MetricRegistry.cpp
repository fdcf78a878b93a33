#include "agent/metrics/MetricRegistry.h"

#include <cstdint>

#include <boost/functional/hash.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/core/MetricOverflowHandler.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/OverflowHandler.h"
#include "agent/core/OverflowReporter.h"
#include "agent/metrics/Metric.h"
#include "agent/metrics/MetricDefinition.h"

namespace vln {
namespace agent {
namespace metrics {

namespace {

using com::orrisant::ee::dto::pb::RawMetricIdentifier;

const std::string kMetricLimitProperty = "velanor.agent.metricLimits";
constexpr std::uint64_t kDefaultMetricLimit = 5000;

const char* const kReRegister = "Attempting to re-register metric ";
const char* const kMetric = "Metric ";
const char* const kWillBeRegistered = " will be registered in next metric registration update";
const char* const kLimitReached = " will not be registered as metric limit ";
const char* const kReached = " reached";
const char* const kScheduling = "scheduling registration for metric ";
const char* const kRegistered = "registered metric ";
const char* const kWithId = " with id ";
const char* const kBlacklisted = "blacklisted metric ";
const char* const kRemovingUnregistered = "Removing unregistered metric ";

// Metrics are printed by address, in the stream's pointer notation.
const void* address(const Metric* metric) { return metric; }

}  // namespace

std::size_t MetricRegistry::HashRawMetricIdentifier::operator()(const RawMetricIdentifier& identifier) const {
    return (*this)(identifier.name());
}

std::size_t MetricRegistry::HashRawMetricIdentifier::operator()(const std::string& path) const {
    return boost::hash<std::string>()(path);
}

bool MetricRegistry::EqualRawMetricIdentifier::operator()(const RawMetricIdentifier& a,
                                                         const RawMetricIdentifier& b) const {
    return a.name() == b.name();
}

bool MetricRegistry::EqualRawMetricIdentifier::operator()(const std::string& path,
                                                         const RawMetricIdentifier& identifier) const {
    return path == identifier.name();
}

bool MetricRegistry::EqualRawMetricIdentifier::operator()(const RawMetricIdentifier& identifier,
                                                         const std::string& path) const {
    return identifier.name() == path;
}

MetricRegistry::MetricRegistry(const OverflowContext& state, OverflowReporter& overflowReporter)
    : logger_(state.logger()),
      metricLimit_(state.nodePropertiesManager().registerNodeProperty(kMetricLimitProperty, kDefaultMetricLimit)),
      overflowHandler_(overflowReporter.registerOverflowHandler<MetricOverflowHandler>(state, metricLimit_)) {}

MetricRegistry::~MetricRegistry() {
    for (auto position = pending_.begin(); position != pending_.end();) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << kRemovingUnregistered << position->metric->name();
        position = removeUnRegisteredMetric(position);
    }
}

bool MetricRegistry::registerMetric(MetricDefinition& definition, const std::string& path) {
    RawMetricIdentifier identifier;
    definition.populateMetricIdentifier(identifier);
    identifier.set_name(path);
    Metric* const metric = &definition.metric();

    std::lock_guard<std::mutex> lock(mutex_);
    const auto pending = pending_.find(path);
    if (pending != pending_.end()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
            << kReRegister << path << "(" << address(pending->metric) << ", " << address(metric) << ")";
        return false;
    }
    if (blacklist_.count(path) != 0) {
        return false;
    }
    const std::uint64_t limit = metricLimit_.value();
    if (pending_.size() + registered_.size() >= limit) {
        overflowHandler_.notifyOverflow();
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << kMetric << path << kLimitReached << limit << kReached;
        return false;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
        << kMetric << path << " (" << address(metric) << ")" << kWillBeRegistered;
    // A metric already pending under another path keeps that entry; this one is dropped.
    pending_.insert(PendingEntry{identifier, metric});
    return true;
}

void MetricRegistry::registerMetrics(velanor::pb::Agent::MetricRegistrationRequest& request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const PendingEntry& entry : pending_) {
        *request.add_metricstoregister() = entry.identifier;
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kScheduling << entry.identifier.name();
    }
}

void MetricRegistry::onMetricsRegistered(const velanor::pb::Agent::MetricRegistrationResponse& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& accepted : response.registeredmetrics()) {
        const auto pending = pending_.find(accepted.name());
        if (pending == pending_.end()) {
            continue;
        }
        Metric* const metric = pending->metric;
        metric->setId(accepted.id());
        metric->setRegistrationState(MetricRegistrationState::REGISTERED);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
            << kRegistered << accepted.name() << kWithId << accepted.id() << " (" << address(metric) << ")";
        registered_.insert(metric);
        removeUnRegisteredMetric(pending);
    }
    for (const std::string& path : response.invalidmetrics()) {
        blacklist_.insert(path);
        const auto pending = pending_.find(path);
        if (pending == pending_.end()) {
            continue;
        }
        pending->metric->setRegistrationState(MetricRegistrationState::INVALID);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kBlacklisted << path;
        removeUnRegisteredMetric(pending);
    }
}

void MetricRegistry::forgetMetric(Metric* metric) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& byMetric = pending_.get<1>();
    const auto pending = byMetric.find(metric);
    if (pending != byMetric.end()) {
        removeUnRegisteredMetric(pending_.project<0>(pending));
        return;
    }
    registered_.erase(metric);
}

void MetricRegistry::forgetMetric(MetricDefinition& definition) { forgetMetric(&definition.metric()); }

bool MetricRegistry::atCapacity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size() + registered_.size() >= metricLimit_.value();
}

std::size_t MetricRegistry::pendingMetricCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

MetricRegistry::PendingIterator MetricRegistry::removeUnRegisteredMetric(PendingIterator position) {
    return pending_.erase(position);
}

}  // namespace metrics
}  // namespace agent
}  // namespace vln
