#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DTOProtocolBuffers.pb.h"
#include "agent/core/EventRegistry.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/core/OverflowHandler.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace test {

// An agent state as far as the overflow handlers, and the registries that create them, see
// it: a capturing logger, node properties, an event registry, and a clock and controller skew
// that the test sets. Tests that need more of the state derive from it.
class FakeOverflowContext : public agent::OverflowContext {
public:
    static constexpr std::int64_t kStart = 1700000000000;

    explicit FakeOverflowContext(agent::LogLevel minLevel = agent::LogLevel::TRACE);

    agent::Logger& logger() const override { return logger_; }
    agent::EventRegistry& eventRegistry() const override { return events_; }
    agent::NodePropertiesManager& nodePropertiesManager() const override { return properties_; }
    std::int64_t wallClockMillis() const override { return now; }
    std::int64_t timeSkewMillis() const override { return skew; }

    CapturingLogger& capturedLog() { return logger_; }

    // Applies a controller value of one node property.
    void updateProperty(const std::string& name, const std::string& value);

    // Moves the window's events into the pending queue and returns them.
    std::vector<com::orrisant::ee::dto::pb::AgentEventData> takeEvents();

    std::int64_t now = kStart;
    std::int64_t skew = 0;

private:
    mutable CapturingLogger logger_;
    mutable agent::EventRegistry events_;
    mutable agent::NodePropertiesManager properties_;
};

}  // namespace test
}  // namespace vln
