#include "agent/core/AgentState.h"

#include <memory>

#include "agent/core/EventRegistry.h"
#include "agent/core/Guid.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/OverflowReporter.h"

namespace vln {
namespace agent {

// The session is a member from the first moment, so a member whose construction fails takes
// the ones built before it, and then the session, with it.
AgentState::AgentState(const Parts& parts, Logger& logger, std::uint64_t maxEventsPerTimewindow, const Clock& clock)
    : logger(logger),
      clock(clock),
      session(parts.session(logger, clock)),
      controllerClock(parts.controllerClock(*session)),
      agentIdentity(std::make_unique<AgentIdentity>()),
      nodePropertiesManager(std::make_unique<NodePropertiesManager>(logger)),
      overflowReporter(std::make_unique<OverflowReporter>()),
      metricRegistry(parts.metricRegistry(*this)),
      eventRegistry(std::make_unique<EventRegistry>(*this, maxEventsPerTimewindow)),
      connectionBackoffHelper(parts.connectionBackoffHelper()) {}

AgentState::~AgentState() = default;

std::int64_t AgentState::getAdjustedTimestamp() const { return controllerClock.skewAdjustedTimestamp(); }

std::int64_t AgentState::getTimeSkew() const { return controllerClock.timeSkew(); }

std::string AgentState::generateGuid() const { return agent::generateGuid(logger); }

}  // namespace agent
}  // namespace vln
