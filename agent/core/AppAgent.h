#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/core/Agent.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/TimeSource.h"
#include "agent/core/Utf8String.h"

namespace vln {
namespace agent {

class AppAgentDelegate;
class AppAgentState;

// The agent core of one application context: the base agent plus the node's description and
// settings, the application agent state with its registries, the node metadata and start
// event, the configuration poll, re-registration and the uploads of the application's data.
class AppAgent : public Agent {
public:
    // Builds the first state (every state the agent builds takes its time from time), adds
    // the host's node metadata and queues the start event. The delegates outlive the agent.
    AppAgent(AppAgentDelegate const& delegate, AppAgentInfo const& info, AppAgentConfig const& config,
             HTTPDelegate const& httpDelegate, std::unique_ptr<Logger> logger, utf8::string const& version,
             utf8::string const& buildId, TimeSource const& time = systemTimeSource());
    ~AppAgent() override;

    // Sends the next configuration request, or aborts the one still in flight (whose
    // completion then sends its successor).
    void updateConfig(AgentLockExclusive lock) override;
    // A fresh state with the same records, filters and controller information; the node
    // metadata stays and the start event is not queued again.
    void reregister() override;

    // Timed actions.
    virtual void aggregateRuntimeStatistics(AgentLockExclusive lock) const;
    virtual void reportOverflows(AgentLockExclusive lock) const;
    virtual void uploadLogfiles(AgentLockExclusive lock) const;
    // Runs without the agent lock: the host drops the requests it purges, taking its own locks.
    virtual void btPurgeChecker() const;
    // Drains the top summary statistics into an upload, unless there are none.
    virtual void processAndSendTopSummaryStats(AgentLockExclusive lock) const;

    // Node set-up, refused (and logged) once the controller has enabled the node.
    virtual void addAppAgentMetadata(utf8::string const& name, utf8::string const& value, AgentLockExclusive lock);
    // The sensitive-data filter configuration (JSON text), kept for every later state.
    virtual void addAppAgentSensitiveDataFilters(utf8::string const& text, AgentLockExclusive lock);

    // Asks the controller, through the given transport, to mark a node that reuses its name
    // historical.
    void shutDownHandler(HTTPDelegate const& httpDelegate, AgentLockExclusive lock);

    AppAgentInfo const& appAgentInfo() const { return appAgentInfo_; }
    AppAgentConfig const& appAgentConfig() const { return appAgentConfig_; }
    std::shared_ptr<AppAgentState> appAgentState() const;
    AppAgentDelegate const& appAgentDelegate() const { return delegate_; }

private:
    // A new state of this agent's records, with the filters given so far applied.
    std::shared_ptr<AppAgentState> makeState() const;
    void addShortContainerIdToNodeMetadata();
    void addAWSInstanceIdToNodeMetadata();
    void addHostNameToNodeMetadata();
    void sendAgentStartedEvent() const;

    // Every state refers to these two, so they outlive the states this agent holds.
    const AppAgentInfo appAgentInfo_;
    const AppAgentConfig appAgentConfig_;
    AppAgentDelegate const& delegate_;
    TimeSource const& time_;
    // The filter texts in the order given, applied again to every new state.
    std::vector<std::string> sensitiveDataFilters_;
};

}  // namespace agent
}  // namespace vln
