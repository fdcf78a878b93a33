/*
 * Drives a real agent state from a test by feeding its own components the messages they take: a
 * property update, a response with a controller time, and an event report body.
 */
#include "tests/support/TestAgentState.h"

#include <memory>

#include "AppAgentEventData.pb.h"
#include "agent/core/EventRegistry.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/http/AgentControllerSession.h"
#include "agent/http/AgentStateParts.h"
#include "agent/metrics/MetricRegistry.h"

namespace vln {
namespace test {

TestAgentState::TestAgentState(agent::LogLevel minLevel, std::uint64_t maxEventsPerTimewindow)
    : TestAgentStateTools(minLevel, kStart),
      agent::AgentState(agent::http::AgentStateParts(), testLog, maxEventsPerTimewindow, testClock) {}

void TestAgentState::collectMetricContainers(std::list<agent::metrics::MetricContainer*>& containers) const {
    metricRegistry->collectMetricContainers(containers);
}

void TestAgentState::updateProperty(const std::string& name, const std::string& value) {
    com::orrisant::ee::dto::pb::NodeProperties update;
    auto* pair = update.add_namevaluepairs();
    pair->set_name(name);
    pair->set_value(value);
    nodePropertiesManager->updateNodeProperties(update);
}

void TestAgentState::setTimeSkew(std::int64_t skewMillis) {
    velanor::pb::Agent::EventDataResponse response;
    // The skew is turned into an absolute controller time: with the clock at 1700000000000, a skew
    // of 5000 sends 1700000005000.
    response.set_controllertimestamp(testClock.wallMillis() + skewMillis);
    session->updateTimeSkew(response, CountingAppAgentDelegate());
}

std::vector<com::orrisant::ee::dto::pb::AgentEventData> TestAgentState::takeEvents() {
    const bool wasEnabled = enabled;
    // The flag is forced on just for the two registry calls, then gets back the value it had.
    enabled = true;
    com::orrisant::ee::dto::pb::ProtocolBufferAgentEventData body;
    eventRegistry->reportEvents(body);
    eventRegistry->onEventsReported();
    enabled = wasEnabled;
    // The events are copied out because body ends with this call.
    return {body.agentedlist().begin(), body.agentedlist().end()};
}

}  // namespace test
}  // namespace vln
