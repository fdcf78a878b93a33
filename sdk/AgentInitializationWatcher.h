#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "agent/core/Clock.h"

namespace vln {
namespace sdk {

class IAgent;

// Lets vln_sdk_init wait until the agents of the SDK context have completed their first
// configuration exchange. It counts the live agents that are ready: an agent removed, or every
// agent at SDK termination, no longer counts, so a wait after a new initialisation waits for
// the new agents.
class AgentInitializationWatcher {
public:
    // The timed wait's deadline is taken from the clock's monotonic time.
    explicit AgentInitializationWatcher(const agent::Clock& clock = agent::systemClock()) : clock_(clock) {}
    AgentInitializationWatcher(const AgentInitializationWatcher&) = delete;
    AgentInitializationWatcher& operator=(const AgentInitializationWatcher&) = delete;

    // Called by an agent the first time it is enabled; a second call for one agent changes nothing.
    void agentReady(const IAgent* agent);
    // Called when an agent is destroyed, so that it stops counting.
    void agentRemoved(const IAgent* agent);
    // Forgets every agent; the SDK context calls it when it terminates.
    void reset();

    std::uint32_t agentReadyCount() const;

    // Waits without limit until at least `count` agents are ready.
    void waitUntilReady(std::uint32_t count) const;
    // Waits at most `timeoutMs` milliseconds on the monotonic clock; true when the count was reached.
    bool waitUntilReady(std::uint32_t count, std::int64_t timeoutMs) const;

private:
    const agent::Clock& clock_;
    // Guards the count of ready agents; readyChanged_ is notified under it.
    mutable std::mutex mutex_;
    mutable std::condition_variable readyChanged_;
    std::unordered_set<const IAgent*> readyAgents_;
};

}  // namespace sdk
}  // namespace vln
