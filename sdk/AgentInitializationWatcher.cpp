#include "sdk/AgentInitializationWatcher.h"

namespace vln {
namespace sdk {

// Notified under the lock: a waiter that sees the agent ready returns only after this call has
// left the watcher, so its owner may destroy the watcher as soon as the wait returns.
void AgentInitializationWatcher::agentReady(const IAgent* agent) {
    std::lock_guard<std::mutex> lock(mutex_);
    readyAgents_.insert(agent);
    readyChanged_.notify_all();
}

void AgentInitializationWatcher::agentRemoved(const IAgent* agent) {
    std::lock_guard<std::mutex> lock(mutex_);
    readyAgents_.erase(agent);
}

void AgentInitializationWatcher::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    readyAgents_.clear();
}

std::uint32_t AgentInitializationWatcher::agentReadyCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::uint32_t>(readyAgents_.size());
}

void AgentInitializationWatcher::waitUntilReady(std::uint32_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    readyChanged_.wait(lock, [&] { return readyAgents_.size() >= count; });
}

bool AgentInitializationWatcher::waitUntilReady(std::uint32_t count, std::int64_t timeoutMs) const {
    const auto deadline = clock_.steadyNow() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    return readyChanged_.wait_until(lock, deadline, [&] { return readyAgents_.size() >= count; });
}

}  // namespace sdk
}  // namespace vln
