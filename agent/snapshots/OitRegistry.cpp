/*
 * Registers the node property that switches instance tracking, reads it on request, and writes the
 * controller's answers to the debug log without keeping them.
 */
#include "agent/snapshots/OitRegistry.h"

#include <boost/format.hpp>

#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/NodePropertiesManager.h"

namespace vln {
namespace agent {

namespace {

const char* const kInstanceMonitoring = "enable-instance-monitoring";
const char* const kSucceeded = "Instance tracking diagnostic registration succeeded for %1%";
const char* const kFailed = "Instance tracking diagnostic registration failed for %1%";

}  // namespace

// The state's node properties manager must exist before this object is built. The property is held
// by reference, so it has to outlive the registry.
OitRegistry::OitRegistry(const AppAgentState& state)
    : logger_(state.logger),
      instanceMonitoring_(state.nodePropertiesManager->registerNodeProperty(kInstanceMonitoring, 0, kSwitchRange)) {}

// Reads the property on each call instead of a copy taken at construction, so a changed value
// takes effect at the next call.
bool OitRegistry::IsEnabled() const { return instanceMonitoring_.value() != 0; }

void OitRegistry::onDiagnosticsRegistered(const std::vector<std::string>& registered,
                                          const std::vector<std::string>& failed) {
    for (const std::string& name : registered) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSucceeded) % name;
    }
    for (const std::string& name : failed) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kFailed) % name;
    }
}

}  // namespace agent
}  // namespace vln
