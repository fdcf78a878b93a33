/*
 * Gathers the parts of a custom event under one mutex, so threads sharing the event can fill it
 * in, and passes them all to the agent core in a single call.
 */
#include "sdk/NativeEvent.h"

namespace vln {
namespace sdk {

void NativeEvent::addSeverity(const std::string& severity) {
    std::lock_guard<std::mutex> lock(mutex_);
    severity_ = severity;
}

void NativeEvent::addSubType(const std::string& subType) {
    std::lock_guard<std::mutex> lock(mutex_);
    subType_ = subType;
}

void NativeEvent::addSummary(const std::string& summary) {
    std::lock_guard<std::mutex> lock(mutex_);
    summary_ = summary;
}

void NativeEvent::addProperty(const std::string& name, const std::string& value) { setPair(properties_, name, value); }

void NativeEvent::addDetail(const std::string& name, const std::string& value) { setPair(details_, name, value); }

void NativeEvent::setPair(agent::Agent::Pairs& pairs, const std::string& name, const std::string& value) {
    // Both texts are converted before the lock is taken: malformed text throws while the map is
    // still untouched.
    agent::utf8::string key(name);
    agent::utf8::string text(value);
    std::lock_guard<std::mutex> lock(mutex_);
    pairs[key] = std::move(text);
}

bool NativeEvent::reportEvent(agent::AgentLockExclusive lock) const {
    // Held throughout the core call, so no setter can change a field while the core reads it.
    std::lock_guard<std::mutex> guard(mutex_);
    return coreAgent_.addCustomEvent(severity_, subType_, summary_, properties_, details_, lock);
}

}  // namespace sdk
}  // namespace vln
