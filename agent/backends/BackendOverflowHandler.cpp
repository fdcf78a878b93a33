/*
 * Stands in for backend creation once the discovery limit is reached. notifyOverflow counts the
 * refused call, reports it to the registry's overflow metric, then finds or creates the shared
 * backend for the exit type and subtype and returns it. reportOverflow only logs the collected
 * counts. notifyOverflow takes mutex_ while the registry's guard is held, and the logging path
 * takes mutex_ alone, so the two locks have one order.
 */
#include "agent/backends/BackendOverflowHandler.h"

#include <cstddef>
#include <cstdint>

#include <boost/format.hpp>

#include "agent/backends/Backend.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/ExitCallProperties.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/metrics/BackendOverflowMetricContainer.h"

namespace vln {
namespace agent {

namespace {

const char* const kOverflowBackendPrefix = "All other traffic for ";
const char* const kOverflowBackendIdentifyingPropValue = "Reason: Backend limit reached";
const char* const kOverflowLimitBackendName = "ExitOverflow-Generic Bucket";
constexpr std::size_t kMaxTrackedNames = 50;

const char* const kUnmonitored = "Overflow unmonitored backend [%1%], count [%2%]";
const char* const kDroppedBackends = "Dropped Backends:";

}  // namespace

BackendOverflowHandler::BackendOverflowHandler(const AppAgentState& state, BackendRegistry& registry)
    : AppAgentOverflowHandler(state), registry_(registry) {}

void BackendOverflowHandler::reportOverflow() { dumpDroppedBackends(); }

void BackendOverflowHandler::dumpDroppedBackends() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (droppedBackends_.empty()) {
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << kDroppedBackends;
    for (const auto& entry : droppedBackends_) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << entry.second;
    }
}

std::shared_ptr<Backend> BackendOverflowHandler::notifyOverflow(const IdentifyingProperties& properties,
                                                                const std::string& exitType,
                                                                const std::string& exitSubType,
                                                                const std::string& displayName) {
    std::uint64_t count = 1;
    {
        // The lock covers the map only and is let go before the registry is called; the count is
        // copied out for the log line below.
        const std::lock_guard<std::mutex> lock(mutex_);
        // The size is tested before the insertion, so the map holds at most 51 entries: 50 names
        // and the common one.
        const std::string key = droppedBackends_.size() >= kMaxTrackedNames ? kOverflowLimitBackendName : displayName;
        const auto found = droppedBackends_.find(key);
        if (found != droppedBackends_.end()) {
            count = ++found->second.count;
        } else {
            droppedBackends_.emplace(key, DroppedBackend{key, exitType, exitSubType, properties, count});
        }
    }
    registry_.overflowMetrics_->report(1);
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kUnmonitored) % displayName % count;

    // A type of "HTTP" gives "All other traffic for HTTP". The text serves as property name and
    // display name, so refused calls of one exit type and subtype share one identity.
    const std::string name = kOverflowBackendPrefix + BackendRegistry::getExitTypeName(exitType, exitSubType);
    ExitCallProperties overflow;
    overflow.exitPointType = exitType;
    overflow.exitPointSubType = exitSubType;
    overflow.properties.addProperty(name, kOverflowBackendIdentifyingPropValue);
    if (std::shared_ptr<Backend> backend = registry_.getBackendLocked(overflow)) {
        return backend;
    }
    // Goes past createBackend and so past the limit, which would otherwise refuse the overflow
    // backend too and lead back here. If the table already holds an equal identity, that entry
    // comes back instead.
    return registry_.createDiscoveredBackendLocked(overflow.properties, exitType, exitSubType, name, false, true);
}

}  // namespace agent
}  // namespace vln
