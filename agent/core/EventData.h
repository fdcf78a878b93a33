#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "AppAgentEventData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/core/Utf8String.h"

namespace vln {
namespace agent {

// One agent event: a thin owner of the message that travels to the controller. Producers
// fill further fields (sub-type, times, guid) through message() right after adding it.
class EventData {
public:
    enum EventSubType { OVERFLOW_BT = 0, SNAPSHOT_COUNTER = 1 };

    using Pairs = std::map<utf8::string, utf8::string>;

    // timestampMillis: on the controller's clock.
    EventData(velanor::pb::Agent::EventNotificationSeverity severity, const std::string& type,
              const std::string& summary, std::int64_t timestampMillis);
    EventData(const EventData&) = delete;
    EventData& operator=(const EventData&) = delete;

    // Append one entry per pair, in key order; existing entries stay.
    void addDetails(const Pairs& details);
    void addProperties(const Pairs& properties);

    com::orrisant::ee::dto::pb::AgentEventData& message() { return message_; }
    const com::orrisant::ee::dto::pb::AgentEventData& message() const { return message_; }

    static const std::string& getEventSubTypeString(EventSubType subType);

private:
    static const std::string eventSubTypeStrings_[2];

    com::orrisant::ee::dto::pb::AgentEventData message_;
};

// The message's one-line debug text.
std::ostream& operator<<(std::ostream& os, const EventData& event);

}  // namespace agent
}  // namespace vln
