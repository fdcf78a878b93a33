/*
 * Keeps one metric container per information point id and brings that set in line with the
 * configuration list handed to it. An update takes the held ids as gone, strikes off those the
 * list still names, creating missing containers on the way, and deletes what is left over. The map
 * owns the containers, so a collected pointer or a returned reference is good only until its id is
 * deleted or the map is cleared.
 */
#include "agent/metrics/InfoPointRegistry.h"

#include <unordered_set>

#include <boost/format.hpp>

#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/metrics/InfoPointMetrics.h"
#include "agent/metrics/MetricRegistry.h"

namespace vln {
namespace agent {

namespace {

const char* const kCreated = "Created info point with id %1%";
const char* const kDeleting = "Deleting info point with id %1%";
const char* const kClearing = "Clearing %1% info points";
const char* const kEmptyConfigs = "Received empty info point gatherer configs. Clearing info points.";
const char* const kAbsent = "Deleting %1% info points that were absent from latest config.";
const char* const kTooMany = "Ignoring %1% info point gatherer configs beyond the limit of %2% info points";

// The id sits three levels down; a level that is absent reads as its default, so id 0.
std::int64_t infoPointIdOf(const com::orrisant::ee::dto::pb::InfoPointGathererConfig& config) {
    return config.parent().parent().parent().id();
}

}  // namespace

InfoPointRegistry::InfoPointRegistry(const AppAgentState& state)
    : logger_(state.logger), metricRegistry_(*state.metricRegistry) {}

// Defined here because the header only forward-declares InfoPointMetrics, and unique_ptr needs the
// complete type to delete it.
InfoPointRegistry::~InfoPointRegistry() = default;

void InfoPointRegistry::collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const {
    for (const auto& entry : infoPoints_) {
        containers.push_back(entry.second.get());
    }
}

metrics::InfoPointMetrics& InfoPointRegistry::getOrCreateInfoPointMetrics(std::int64_t id) {
    auto found = infoPoints_.find(id);
    if (found == infoPoints_.end()) {
        found = infoPoints_.emplace(id, std::make_unique<metrics::InfoPointMetrics>(metricRegistry_, id)).first;
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kCreated) % id;
    }
    return *found->second;
}

void InfoPointRegistry::deleteInfoPoint(std::int64_t id) {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kDeleting) % id;
    infoPoints_.erase(id);
}

void InfoPointRegistry::clear() {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kClearing) % infoPoints_.size();
    infoPoints_.clear();
}

void InfoPointRegistry::onInfoPointConfigsUpdated(const InfoPointConfigs& configs) {
    if (configs.empty()) {
        if (!infoPoints_.empty()) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kEmptyConfigs;
            clear();
        }
        return;
    }
    // A copy of the held ids, so that the deletions at the end walk this set and not the map they
    // erase from.
    std::unordered_set<std::int64_t> absent;
    for (const auto& entry : infoPoints_) {
        absent.insert(entry.first);
    }
    std::unordered_set<std::int64_t> listed;
    std::size_t ignored = 0;
    for (const auto& config : configs) {
        const std::int64_t id = infoPointIdOf(config);
        // A repeat of a listed id passes even at the limit. With 500 ids listed, a 501st different
        // id is counted as ignored; if it already had a container, it stays in absent and loses it
        // below.
        if (listed.count(id) == 0 && listed.size() >= kMaxInfoPoints) {
            ++ignored;
            continue;
        }
        listed.insert(id);
        getOrCreateInfoPointMetrics(id);
        absent.erase(id);
    }
    if (ignored != 0) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kTooMany) % ignored % kMaxInfoPoints;
    }
    if (!absent.empty()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kAbsent) % absent.size();
        for (const std::int64_t id : absent) {
            deleteInfoPoint(id);
        }
    }
}

}  // namespace agent
}  // namespace vln
