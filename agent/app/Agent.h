#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "agent/concurrency/SpinLockedPointer.h"
#include "agent/concurrency/StripedReferences.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/Logger.h"
#include "agent/core/Utf8String.h"
#include "agent/metrics/MetricTypes.h"

namespace vln {
namespace agent {

class AgentDelegate;
class AgentState;
class HTTPDelegate;

// What every kind of agent does for its host: the application's custom metrics and events,
// the uploads of metric registrations, metric data and events, and the replacement of the
// agent state when the controller asks for a new registration. Owns the logger; holds the
// current state, which requests and transactions may keep alive after it has been replaced.
//
// Every operation runs under the host's agent lock, as its proof argument says; the state
// pointer is replaced only under the exclusive hold, so a reader never sees it change.
class Agent {
public:
    using Pairs = std::map<utf8::string, utf8::string>;

    // Logs the start lines. Both delegates outlive the agent.
    Agent(const AgentDelegate& agentDelegate, const HTTPDelegate& httpDelegate, std::unique_ptr<Logger> logger,
          const utf8::string& version, const utf8::string& buildId);
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    virtual ~Agent();

    // The configuration poll.
    virtual void updateConfig(AgentLockExclusive lock) = 0;
    // Timed actions: each sends one request of its kind, unless the controller is backed off,
    // the agent is not enabled, the previous request is still in flight or there is nothing
    // to send.
    virtual void registerMetrics(AgentLockExclusive lock);
    virtual void rollupAndSendMetrics(AgentLockExclusive lock);
    virtual void processAndSendEventData(AgentLockExclusive lock);
    // Builds a fresh state for a new registration. Called from the configuration response's
    // completion, which the host runs under the exclusive agent lock.
    virtual void reregister() = 0;

    // Milliseconds from now to the next whole minute of the state's wall clock: the first
    // metric upload goes out on the minute.
    virtual std::int64_t getInitialMetricDataRequestDelay() const;

    // The application's metrics, each kept under the path given, which the caller may keep too.
    // A handle is null when the metric could not be made; a path that is not well-formed UTF-8
    // throws std::invalid_argument.
    void* addCustomMetric(const std::shared_ptr<const std::string>& path, MetricAggregatorType aggregator,
                          MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                          MetricHoleHandlingType holeHandling, AgentLockExclusive lock);
    virtual void* addMetric(const std::shared_ptr<const std::string>& path, MetricAggregatorType aggregator,
                            MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                            MetricHoleHandlingType holeHandling, AgentLockExclusive lock);
    virtual void removeMetric(void* handle, AgentLockExclusive lock);
    virtual void reportMetric(const void* handle, std::int64_t value, AgentLockHeld lock);

    // An event of one of the protocol's event types; invalid names are logged and dropped.
    virtual void addEvent(const utf8::string& severity, const utf8::string& type, const utf8::string& summary,
                          const Pairs& details, AgentLockExclusive lock);
    // An event of the application's own; false when it was not queued.
    virtual bool addCustomEvent(const utf8::string& severity, const utf8::string& subType, const utf8::string& summary,
                                const Pairs& properties, const Pairs& details, AgentLockExclusive lock);

    virtual void log(LogLevel level, const std::string& message, const std::string& channel) const;
    // Hands a new logging configuration to the logger, which guards itself; its own answer
    // (whether it took the text) is returned.
    bool configureLogger(const std::string& config);

    // Whether the failures towards the controller stop the uploads now.
    bool isConnectionLimitInEffect() const;

    // For the host's stop, after no completion can reach the agent any more: end every
    // exchange in flight, aborting it first or letting it finish.
    void cancelHttpRequests();
    void waitForHttpRequests();

    const AgentDelegate& agentDelegate() const { return agentDelegate_; }
    const HTTPDelegate& httpDelegate() const { return httpDelegate_; }
    const AgentVersion& agentVersion() const { return agentVersion_; }

protected:
    // The poll's back-off test; it counts the polls it skips, so ask it once per poll.
    bool isConnectionLimitInEffectForConfigRequests() const;
    // Makes the new state current and tells the delegate; the previous state lives on only
    // while requests or transactions hold it.
    void resetState(std::shared_ptr<AgentState> state);
    // The first state, installed by the derived constructor; no reset to tell.
    void installState(std::shared_ptr<AgentState> state);
    // Drops the agent's reference before derived members that states refer to are destroyed.
    void releaseState();
    const std::shared_ptr<AgentState>& agentState() const { return state_; }
    // The current state for a reference that outlives the call, as every request keeps one:
    // counted on the calling thread's stripe, as one count that every thread changes would
    // bounce between their caches. Under the agent lock, as agentState().
    template <typename State>
    std::shared_ptr<State> stateReference() const {
        return stateReferences_ ? stateReferences_->template reference<State>() : nullptr;
    }
    // The current state for an action that runs without the agent lock: never half a swap.
    std::shared_ptr<AgentState> agentStateWithoutLock() const { return stateWithoutLock_.load(); }
    Logger& logger() const { return *logger_; }

    // The first two tests of every upload: the controller is not backed off and the agent
    // is enabled; logs the reason when it declines.
    bool mayUpload(const AgentState& state, const char* subject, const char* notEnabled) const;

private:
    // Makes the state (or none) current, with its stripes.
    void setState(std::shared_ptr<AgentState> state);

    const std::unique_ptr<Logger> logger_;
    // Written under the exclusive agent lock, read under the agent lock.
    std::shared_ptr<AgentState> state_;
    // The same state, for the readers without the agent lock.
    SpinLockedPointer<AgentState> stateWithoutLock_;
    std::unique_ptr<const StripedReferences<AgentState>> stateReferences_;
    const AgentDelegate& agentDelegate_;
    const HTTPDelegate& httpDelegate_;
    const AgentVersion agentVersion_;
};

}  // namespace agent
}  // namespace vln
