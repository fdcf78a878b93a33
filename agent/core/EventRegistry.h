#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <boost/circular_buffer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>

#include "AppAgentEventData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/core/EventData.h"
#include "agent/core/Loggable.h"

namespace vln {
namespace agent {

class AgentState;

// The agent events of one agent state: collected per time window up to a maximum, moved
// into a bounded queue when an upload is built, sent again with every upload until one
// succeeds. No lock: every caller holds the agent lock exclusively.
class EventRegistry : private boost::noncopyable, private Loggable {
public:
    // Logs through the state's logger and stamps events with its clock moved onto the
    // controller's, as they are added. Throws
    // std::invalid_argument when the maximum is above the allowed bound or the queue cannot be
    // allocated.
    EventRegistry(const AgentState& state, std::uint64_t maxEventsPerTimewindow);
    virtual ~EventRegistry();

    // Adds an event to the current window, or refuses it (empty result) when the window is
    // full. The reference stays valid as long as the event lives.
    template <bool>
    boost::optional<EventData&> addEvent(velanor::pb::Agent::EventNotificationSeverity severity,
                                         const std::string& type, const std::string& summary);
    // The same with the type's value name as type text.
    template <bool>
    boost::optional<EventData&> addApplicationEvent(velanor::pb::Agent::EventNotificationSeverity severity,
                                                    velanor::pb::Agent::EventType eventType,
                                                    const std::string& summary);

    // Unless the state is disabled: moves the window into the queue, each event with the time
    // stamp it was given, and writes a copy of the whole queue, oldest first, into the body. The queue keeps its events
    // until onEventsReported().
    void reportEvents(com::orrisant::ee::dto::pb::ProtocolBufferAgentEventData& body);
    // The last upload succeeded: the queued events are delivered.
    void onEventsReported();

    std::uint64_t numEventsInCurrentWindow() const { return numEventsInCurrentWindow_; }
    // Events a failed upload left queued; they go with the next upload.
    std::size_t numPendingEvents() const { return pendingEvents_.size(); }

private:
    const AgentState& state_;
    const std::uint64_t maxEventsPerTimewindow_;
    const std::uint64_t queueCapacity_;
    std::uint64_t numEventsInCurrentWindow_ = 0;
    std::list<std::unique_ptr<EventData>> currentWindow_;
    boost::circular_buffer<std::unique_ptr<EventData>> pendingEvents_;
};

template <>
boost::optional<EventData&> EventRegistry::addEvent<false>(velanor::pb::Agent::EventNotificationSeverity severity,
                                                           const std::string& type, const std::string& summary);
template <>
boost::optional<EventData&> EventRegistry::addApplicationEvent<false>(
    velanor::pb::Agent::EventNotificationSeverity severity, velanor::pb::Agent::EventType eventType,
    const std::string& summary);

}  // namespace agent
}  // namespace vln
