/*
 * Stores the request before sending it, so that the slot and the transport share one object.
 */
#include "agent/http/SlotSending.h"

#include <utility>

namespace vln {
namespace agent {
namespace http {

void sendInSlot(RequestSlot& slot, std::shared_ptr<Request> request, const HTTPDelegate& httpDelegate) {
    slot.request = std::move(request);
    // After a null handle the request stays parked although inFlight() is false.
    slot.pendingRequest = httpDelegate.sendRequest(slot.request);
}

}  // namespace http
}  // namespace agent
}  // namespace vln
