#pragma once

#include <cstdint>
#include <string>

#include "agent/core/Clock.h"
#include "agent/core/ControllerClock.h"
#include "agent/http/RequestSlot.h"

namespace vln {
namespace agent {

class AgentDelegate;

namespace http {

// What the controller told one registration of the agent about itself, the clock skew
// towards the controller, and one request slot per request kind of the base agent, which
// keeps at most one request of each kind in flight. No lock: used under the agent lock.
class AgentControllerSession : public ControllerClock {
public:
    // The clock's wall time is the local side of the skew.
    explicit AgentControllerSession(const Clock& clock = systemClock());
    AgentControllerSession(const AgentControllerSession&) = delete;
    AgentControllerSession& operator=(const AgentControllerSession&) = delete;
    // Neither aborts nor waits: a request in flight is kept alive by its exchange.
    virtual ~AgentControllerSession();

    // For each kind in flight: abort its exchange and wait until it has ended. The requests
    // stay in their slots; the finished handles do not, so no kind is left in flight.
    virtual void cancelHttpRequests();
    // The same without aborting.
    virtual void waitForHttpRequests();

    // The local wall clock in milliseconds plus the skew: the controller's idea of now.
    std::int64_t skewAdjustedTimestamp() const override;
    // Follows the controller's clock as a response reports it, but only when it moved by
    // more than a second. A response without the controller's time stamp says nothing about
    // its clock and leaves the skew alone (reading the absent field as 0 would move every
    // time stamp sent afterwards back to 1970).
    template <class Response>
    void updateTimeSkew(const Response& response, const AgentDelegate& delegate) {
        if (response.has_controllertimestamp()) {
            updateTimeSkew(std::int64_t{response.controllertimestamp()}, delegate);
        }
    }
    std::int64_t timeSkew() const override { return timeSkew_; }

    std::string controllerVersion;
    std::string accountKey;
    std::string instanceId;
    RequestSlot metricDataSlot;
    RequestSlot metricRegistrationSlot;
    RequestSlot eventDataSlot;

protected:
    // Takes the handle out of the slot, optionally aborts its exchange, and waits for it.
    static void finishExchange(RequestSlot& slot, bool abort);

private:
    // Only through a response, so that an absent time stamp is never taken for 0.
    void updateTimeSkew(std::int64_t controllerTimestamp, const AgentDelegate& delegate);

    const Clock& clock_;
    std::int64_t timeSkew_ = 0;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
