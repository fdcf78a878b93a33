#include "agent/http/NativePendingRequest.h"

#include <utility>

namespace vln {
namespace agent {
namespace http {

NativePendingRequest::NativePendingRequest(std::shared_ptr<ResponsePayload> payload,
                                           pplx::cancellation_token_source cancellation,
                                           std::shared_ptr<ExchangeLink> link, std::chrono::milliseconds waitBound)
    : payload_(std::move(payload)),
      cancellation_(std::move(cancellation)),
      link_(std::move(link)),
      waitBound_(waitBound) {}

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
    const std::shared_ptr<ExchangeLink> link = link_;
    link->waitForEnd(waitBound_);
}

bool NativePendingRequest::finished() const { return link_->ended() || link_->abandoned(); }

}  // namespace http
}  // namespace agent
}  // namespace vln
