#pragma once

#include <memory>

#include "agent/core/Request.h"

namespace vln {
namespace agent {
namespace http {

// The one place a request kind lives in its controller session: the kind's latest request
// and the handle of its exchange. The kind is in flight exactly while the handle is set.
// The exchange holds the request too, so the request outlives the slot (and its session)
// until the exchange has delivered its outcome.
struct RequestSlot {
    std::shared_ptr<Request> request;
    std::unique_ptr<PendingRequest> pendingRequest;

    bool inFlight() const { return pendingRequest != nullptr; }
};

// Empties a slot when it goes out of scope, also when a completion handler throws: first the
// request, then the handle.
class RequestReset {
public:
    explicit RequestReset(RequestSlot& slot) : slot_(slot) {}
    RequestReset(const RequestReset&) = delete;
    RequestReset& operator=(const RequestReset&) = delete;
    ~RequestReset() {
        slot_.request.reset();
        slot_.pendingRequest.reset();
    }

private:
    RequestSlot& slot_;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
