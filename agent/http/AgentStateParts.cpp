/*
 * Builds the session, metric registry and back-off helper of the base agent state as new objects
 * owned by the caller. The controller clock is only lent: it is the session itself, seen through
 * its ControllerClock base, and lives no longer.
 */
#include "agent/http/AgentStateParts.h"

#include "agent/http/AgentControllerSession.h"
#include "agent/http/ConnectionBackoffHelper.h"
#include "agent/metrics/MetricRegistry.h"

namespace vln {
namespace agent {
namespace http {

Owned<AgentControllerSession> AgentStateParts::session(Logger&, const Clock& clock) const {
    return makeOwned<AgentControllerSession>(clock);
}

const ControllerClock& AgentStateParts::controllerClock(const AgentControllerSession& session) const { return session; }

Owned<metrics::MetricRegistry> AgentStateParts::metricRegistry(const AgentState& state) const {
    return makeOwned<metrics::MetricRegistry>(state);
}

Owned<ConnectionBackoffHelper> AgentStateParts::connectionBackoffHelper() const {
    return makeOwned<ConnectionBackoffHelper>();
}

}  // namespace http
}  // namespace agent
}  // namespace vln
