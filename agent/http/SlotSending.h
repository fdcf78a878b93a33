#pragma once

#include <memory>

#include "agent/core/HTTPDelegate.h"
#include "agent/http/RequestSlot.h"

namespace vln {
namespace agent {
namespace http {

// Parks a request in its kind's slot, which lets go of the request held there, and starts its
// exchange; without a handle (the transport could not start it) the slot counts as free.
void sendInSlot(RequestSlot& slot, std::shared_ptr<Request> request, const HTTPDelegate& httpDelegate);

}  // namespace http
}  // namespace agent
}  // namespace vln
