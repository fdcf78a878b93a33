/*
 * Collects agent events per time window and hands them over for reporting. New events enter the
 * current window until its limit is reached. Each report moves the window into a bounded queue of
 * pending events and copies the whole queue into the message body. The queue is emptied only when
 * onEventsReported() is called, so events of an unconfirmed report go out again with the next one.
 */
#include "agent/core/EventRegistry.h"

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/format.hpp>

#include "agent/core/AgentState.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

constexpr std::uint64_t kMaxQueuedEvents = 15000;
constexpr std::uint64_t kQueuedWindows = 5;

const char* const kAboveAllowed = "Given value for maxEventsPerTimewindow=%1% is greater than allowed(%2%)";
const char* const kAboveMemory = "Given value for maxEventsPerTimewindow=%1% is greater than available memory";
const char* const kUsesMax = "EventRegistry uses maxEventsPerTimewindow=";
const char* const kAddedEvent = "Added event: ";
const char* const kDroppingEvent = "Dropping event as the max number of events per time window has been reached (%1%)";
const char* const kEventReporting = "Reporting %1% application events for the current time window";
const char* const kQueueFull = "Pending events queue is full, dropping %1% oldest events to accommodate new ones";

// Room for five full windows, capped at 15000: a limit of 100 gives 500, and 3000 or more gives
// 15000. Dividing the cap instead of multiplying the input avoids overflow, which matters because
// this runs before the constructor has checked the value.
std::uint64_t queueCapacityFor(std::uint64_t maxEventsPerTimewindow) {
    return maxEventsPerTimewindow <= kMaxQueuedEvents / kQueuedWindows ? kQueuedWindows * maxEventsPerTimewindow
                                                                       : kMaxQueuedEvents;
}

}  // namespace

EventRegistry::EventRegistry(const AgentState& state, std::uint64_t maxEventsPerTimewindow)
    : Loggable(state.logger),
      state_(state),
      maxEventsPerTimewindow_(maxEventsPerTimewindow),
      queueCapacity_(queueCapacityFor(maxEventsPerTimewindow)) {
    if (maxEventsPerTimewindow_ > kMaxQueuedEvents) {
        const std::string text = (boost::format(kAboveAllowed) % maxEventsPerTimewindow_ % kMaxQueuedEvents).str();
        VLN_LOG(this->logger(), AGENT_CHANNEL, LogLevel::ERROR) << text;
        throw std::invalid_argument(text);
    }
    VLN_LOG(this->logger(), AGENT_CHANNEL, LogLevel::TRACE) << kUsesMax << maxEventsPerTimewindow_;
    try {
        // Sizing the queue here turns a lack of memory into std::invalid_argument at construction.
        pendingEvents_.set_capacity(queueCapacity_);
    } catch (const std::bad_alloc&) {
        const std::string text = (boost::format(kAboveMemory) % maxEventsPerTimewindow_).str();
        VLN_LOG(this->logger(), AGENT_CHANNEL, LogLevel::ERROR) << text;
        throw std::invalid_argument(text);
    }
}

EventRegistry::~EventRegistry() = default;

template <>
boost::optional<EventData&> EventRegistry::addEvent<false>(velanor::pb::Agent::EventNotificationSeverity severity,
                                                           const std::string& type, const std::string& summary) {
    // A full window refuses the new event and keeps the earlier ones; a limit of 0 refuses
    // everything.
    if (numEventsInCurrentWindow_ >= maxEventsPerTimewindow_) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kDroppingEvent) % maxEventsPerTimewindow_;
        return boost::none;
    }
    // Taken on the controller's clock now: the skew known later may follow a step of the local
    // clock that this time stamp did not see.
    currentWindow_.push_back(std::make_unique<EventData>(severity, type, summary, state_.getAdjustedTimestamp()));
    ++numEventsInCurrentWindow_;
    // The event lives on the heap, so the returned reference survives its move to the queue. It
    // ends once the event is pushed out or reported.
    EventData& event = *currentWindow_.back();
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kAddedEvent << event;
    return event;
}

template <>
boost::optional<EventData&> EventRegistry::addApplicationEvent<false>(
    velanor::pb::Agent::EventNotificationSeverity severity, velanor::pb::Agent::EventType eventType,
    const std::string& summary) {
    return addEvent<false>(severity, velanor::pb::Agent::EventType_Name(eventType), summary);
}

void EventRegistry::reportEvents(com::orrisant::ee::dto::pb::ProtocolBufferAgentEventData& body) {
    // While disabled, the window is not closed: its events stay and still count towards the limit.
    if (!state_.enabled) {
        return;
    }
    // Worked out before the move changes the queue's size. With capacity 500, 450 pending and 80
    // new events, 50 slots are free and 30 old events are pushed out.
    const std::uint64_t freeSlots = pendingEvents_.capacity() - pendingEvents_.size();
    const std::uint64_t pushedOut = numEventsInCurrentWindow_ > freeSlots ? numEventsInCurrentWindow_ - freeSlots : 0;
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kEventReporting) % numEventsInCurrentWindow_;

    for (auto& event : currentWindow_) {
        pendingEvents_.push_back(std::move(event));
    }
    currentWindow_.clear();
    numEventsInCurrentWindow_ = 0;

    if (pushedOut > 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kQueueFull) % pushedOut;
    }

    // The body is rebuilt from scratch, so reusing it does not duplicate events.
    body.clear_agentedlist();
    for (const auto& event : pendingEvents_) {
        *body.add_agentedlist() = event->message();
    }
}

// Clears the whole queue, so it has to come before the next reportEvents() adds events that were
// not yet sent.
void EventRegistry::onEventsReported() { pendingEvents_.clear(); }

}  // namespace agent
}  // namespace vln
