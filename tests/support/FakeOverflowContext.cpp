/*
 * Passes a test's property values and the events it provokes through the agent's own properties
 * manager and event registry, in the protobuf messages those classes take and fill.
 */
#include "tests/support/FakeOverflowContext.h"

namespace vln {
namespace test {

namespace {

constexpr std::uint64_t kMaxEventsPerWindow = 100;

}  // namespace

// The lambda reads now at each call, so a test that changes the field moves the registry's clock
// too.
FakeOverflowContext::FakeOverflowContext(agent::LogLevel minLevel)
    : logger_(minLevel), events_(logger_, kMaxEventsPerWindow, [this] { return now; }), properties_(logger_) {}

void FakeOverflowContext::updateProperty(const std::string& name, const std::string& value) {
    com::orrisant::ee::dto::pb::NodeProperties update;
    auto* pair = update.add_namevaluepairs();
    pair->set_name(name);
    pair->set_value(value);
    properties_.updateNodeProperties(update);
}

std::vector<com::orrisant::ee::dto::pb::AgentEventData> FakeOverflowContext::takeEvents() {
    com::orrisant::ee::dto::pb::ProtocolBufferAgentEventData body;
    events_.reportEvents(body, true, skew);
    events_.onEventsReported();
    return {body.agentedlist().begin(), body.agentedlist().end()};
}

}  // namespace test
}  // namespace vln
