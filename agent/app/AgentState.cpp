#include "agent/core/AgentState.h"

#include <utility>

#include "agent/core/EventRegistry.h"
#include "agent/core/Guid.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/OverflowReporter.h"
#include "agent/http/AgentControllerSession.h"
#include "agent/http/ConnectionBackoffHelper.h"
#include "agent/metrics/MetricRegistry.h"

namespace vln {
namespace agent {

// The session is a member from the first moment, so a member whose construction fails takes
// the ones built before it, and then the session, with it.
AgentState::AgentState(std::unique_ptr<http::AgentControllerSession> session, Logger& logger,
                       std::uint64_t maxEventsPerTimewindow, const Clock& clock)
    : logger(logger),
      clock(clock),
      session(std::move(session)),
      agentIdentity(std::make_unique<AgentIdentity>()),
      nodePropertiesManager(std::make_unique<NodePropertiesManager>(logger)),
      overflowReporter(std::make_unique<OverflowReporter>()),
      metricRegistry(std::make_unique<metrics::MetricRegistry>(*this)),
      eventRegistry(std::make_unique<EventRegistry>(*this, maxEventsPerTimewindow)),
      connectionBackoffHelper(std::make_unique<http::ConnectionBackoffHelper>()) {}

AgentState::~AgentState() = default;

std::int64_t AgentState::getAdjustedTimestamp() const { return session->skewAdjustedTimestamp(); }

std::int64_t AgentState::getTimeSkew() const { return session->timeSkew(); }

std::string AgentState::generateGuid() const { return agent::generateGuid(logger); }

}  // namespace agent
}  // namespace vln
