/*
 * Fills the protobuf message that represents one agent event. The constructor sets the time,
 * severity, type and summary, and the add methods turn sorted maps into key and value entries,
 * wrapping each value in a serialized message of its own.
 */
#include "agent/core/EventData.h"

#include <ostream>

#include "ProtocolBufferPayload.pb.h"
#include "ProtocolBufferPrimitives.pb.h"

namespace vln {
namespace agent {

namespace {

using com::orrisant::ee::rest::controller::proto::request::Entries;
using com::orrisant::ee::rest::controller::proto::request::StringPB;

// The controller reads every value as an encoded text wrapper; its text is set even when
// empty, so an empty value still arrives as a present text.
void appendEntries(Entries& entries, const EventData::Pairs& pairs) {
    for (const auto& pair : pairs) {
        StringPB value;
        value.set_entry(pair.second.data());
        auto* entry = entries.add_entry();
        entry->set_key(pair.first.data());
        entry->set_value(value.SerializeAsString());
    }
}

}  // namespace

// Indexed by EventSubType, so the order has to follow the enum: SNAPSHOT_COUNTER is 1 and picks
// the second text.
const std::string EventData::eventSubTypeStrings_[2] = {"OVERFLOW_BT", "SNAPSHOT_COUNTER"};

EventData::EventData(velanor::pb::Agent::EventNotificationSeverity severity, const std::string& type,
                     const std::string& summary, std::int64_t timestampMillis) {
    message_.set_timestamp(timestampMillis);
    // Severity travels as the enum's name, not its number.
    message_.set_notificationseverity(velanor::pb::Agent::EventNotificationSeverity_Name(severity));
    message_.set_type(type);
    message_.set_summary(summary);
}

void EventData::addDetails(const Pairs& details) {
    // The mutable accessor alone would mark the field as present, so an empty map must not reach
    // it.
    if (!details.empty()) {
        appendEntries(*message_.mutable_eventdetails(), details);
    }
}

void EventData::addProperties(const Pairs& properties) {
    if (!properties.empty()) {
        appendEntries(*message_.mutable_eventproperties(), properties);
    }
}

const std::string& EventData::getEventSubTypeString(EventSubType subType) { return eventSubTypeStrings_[subType]; }

std::ostream& operator<<(std::ostream& os, const EventData& event) { return os << event.message().ShortDebugString(); }

}  // namespace agent
}  // namespace vln
