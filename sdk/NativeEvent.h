#pragma once

#include <mutex>
#include <string>

#include "agent/app/Agent.h"
#include "agent/core/AgentLock.h"
#include "agent/core/Utf8String.h"

namespace vln {
namespace sdk {

// The object behind a custom-event handle: the event the application builds in steps, handed
// to the agent core once, when the application ends it. Details and properties are checked as
// UTF-8 when added; severity, sub type and summary when the event is reported.
class NativeEvent {
public:
    explicit NativeEvent(agent::Agent& coreAgent) : coreAgent_(coreAgent) {}
    NativeEvent(const NativeEvent&) = delete;
    NativeEvent& operator=(const NativeEvent&) = delete;

    void addSeverity(const std::string& severity);
    void addSubType(const std::string& subType);
    void addSummary(const std::string& summary);
    // A later value for the same name replaces the earlier one. Throws std::invalid_argument
    // for text that is not well-formed UTF-8.
    void addProperty(const std::string& name, const std::string& value);
    void addDetail(const std::string& name, const std::string& value);

    // Hands the event to the core; false when the core refused it.
    bool reportEvent(agent::AgentLockExclusive lock) const;

private:
    void setPair(agent::Agent::Pairs& pairs, const std::string& name, const std::string& value);

    agent::Agent& coreAgent_;
    // Guards the fields below.
    mutable std::mutex mutex_;
    std::string severity_;
    std::string subType_;
    std::string summary_;
    agent::Agent::Pairs properties_;
    agent::Agent::Pairs details_;
};

}  // namespace sdk
}  // namespace vln
