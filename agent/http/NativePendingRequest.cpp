#include "agent/http/NativePendingRequest.h"

#include <utility>

namespace vln {
namespace agent {
namespace http {

NativePendingRequest::NativePendingRequest(std::shared_ptr<ResponsePayload> payload,
                                           pplx::cancellation_token_source cancellation, pplx::task<void> completion)
    : payload_(std::move(payload)), cancellation_(std::move(cancellation)), completion_(std::move(completion)) {}

void NativePendingRequest::doAbort() {
    const std::shared_ptr<ResponsePayload> payload = payload_.lock();
    if (!payload) {
        // Delivered and released: nothing is left to abort.
        return;
    }
    const bool completionStarted = payload->completionStarted;
    payload->abortRequested = true;
    if (!completionStarted) {
        cancellation_.cancel();
    }
}

void NativePendingRequest::doWait() {
    // A copy: whoever owns this handle may delete it while the wait is going on.
    pplx::task<void> completion = completion_;
    completion.wait();
}

bool NativePendingRequest::finished() const { return completion_.is_done(); }

}  // namespace http
}  // namespace agent
}  // namespace vln
