#include "agent/http/NativePendingRequest.h"

#include <utility>

namespace vln {
namespace agent {
namespace http {

NativePendingRequest::NativePendingRequest(std::shared_ptr<ResponsePayload> payload,
                                           pplx::cancellation_token_source cancellation,
                                           pplx::task<void> completion)
    : payload_(std::move(payload)), cancellation_(std::move(cancellation)), completion_(std::move(completion)) {}

void NativePendingRequest::doAbort() {
    const bool completionStarted = payload_->completionStarted;
    payload_->abortRequested = true;
    if (!completionStarted) {
        cancellation_.cancel();
    }
}

void NativePendingRequest::doWait() {
    // A copy: whoever owns this handle may delete it while the wait is going on.
    pplx::task<void> completion = completion_;
    completion.wait();
}

}  // namespace http
}  // namespace agent
}  // namespace vln
