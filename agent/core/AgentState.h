#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "agent/core/AgentRecords.h"
#include "agent/core/Clock.h"
#include "agent/core/ControllerClock.h"
#include "agent/core/Owned.h"

namespace vln {
namespace agent {

class EventRegistry;
class Logger;
class NodePropertiesManager;
class OverflowReporter;

namespace http {
class AgentControllerSession;
class ConnectionBackoffHelper;
}  // namespace http

namespace metrics {
class MetricContainer;
class MetricRegistry;
}  // namespace metrics

// One registration of an agent with the controller and everything that belongs to it. A
// re-registration builds a new state and drops the old one whole. The members are reached
// directly by their users (the agent, the request kinds, the registries); the state takes no
// lock for them: they are used under the agent lock.
class AgentState {
public:
    // The members of the floors above the core, each built with its deleter by a floor that sees
    // its type (agent/http/AgentStateParts.h, agent/app/AppAgentStateParts.h), in the order of
    // the members; read only while the state is built.
    class Parts {
    public:
        virtual Owned<http::AgentControllerSession> session(Logger& logger, const Clock& clock) const = 0;
        // The session as the clock the state reads.
        virtual const ControllerClock& controllerClock(const http::AgentControllerSession& session) const = 0;
        virtual Owned<metrics::MetricRegistry> metricRegistry(const AgentState& state) const = 0;
        virtual Owned<http::ConnectionBackoffHelper> connectionBackoffHelper() const = 0;

    protected:
        ~Parts() = default;
    };

    AgentState(const AgentState&) = delete;
    AgentState& operator=(const AgentState&) = delete;
    virtual ~AgentState();

    // Appends every metric container whose metrics the minute rollup walks.
    virtual void collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const = 0;

    // The wall clock in milliseconds moved onto the controller's clock.
    std::int64_t getAdjustedTimestamp() const;
    // What the controller's clock is ahead of the local one, in milliseconds.
    std::int64_t getTimeSkew() const;
    // A new random version-4 UUID in its 36-character text form. Throws when the random
    // device cannot be read.
    std::string generateGuid() const;

    Logger& logger;
    const Clock& clock;
    const Owned<http::AgentControllerSession> session;
    // The session as the clock the state reads.
    const ControllerClock& controllerClock;
    const std::unique_ptr<AgentIdentity> agentIdentity;
    const std::unique_ptr<NodePropertiesManager> nodePropertiesManager;
    const std::unique_ptr<OverflowReporter> overflowReporter;
    const Owned<metrics::MetricRegistry> metricRegistry;
    const std::unique_ptr<EventRegistry> eventRegistry;
    const Owned<http::ConnectionBackoffHelper> connectionBackoffHelper;
    // Set by the first successful configuration exchange and when the controller enables the
    // agent; cleared when it disables it. Every sender declines while clear.
    bool enabled = false;
    // Controller host, account and access key are all set; the poll is not sent otherwise.
    bool controllerInfoComplete = false;

protected:
    // Builds the members in declaration order, those of the floors above the core by `parts`.
    AgentState(const Parts& parts, Logger& logger, std::uint64_t maxEventsPerTimewindow, const Clock& clock);
};

}  // namespace agent
}  // namespace vln
