#include "agent/http/NativePendingRequest.h"

#include <algorithm>
#include <utility>

namespace vln {
namespace agent {
namespace http {

NativePendingRequest::NativePendingRequest(std::shared_ptr<ResponsePayload> payload,
                                           const std::shared_ptr<BoundedBodyBuffer>& body,
                                           pplx::cancellation_token_source cancellation,
                                           std::shared_ptr<ExchangeLink> link, std::chrono::milliseconds waitBound)
    : payload_(std::move(payload)),
      body_(body),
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
    if (completionStarted) {
        return;
    }
    if (const std::shared_ptr<BoundedBodyBuffer> body = body_.lock()) {
        body->refuse();
    }
    if (!payload->bodyStarted) {
        cancellation_.cancel();
    }
}

void NativePendingRequest::doWait() {
    // Copies: whoever owns this handle may delete it while the wait is going on.
    const std::shared_ptr<ExchangeLink> link = link_;
    pplx::cancellation_token_source cancellation = cancellation_;
    const std::shared_ptr<BoundedBodyBuffer> body = body_.lock();
    if (body && body->refused() && !link->endsWithin(std::min(kCancelGrace, waitBound_))) {
        cancellation.cancel();
    }
    link->waitForEnd(waitBound_);
}

bool NativePendingRequest::finished() const { return link_->ended() || link_->abandoned(); }

}  // namespace http
}  // namespace agent
}  // namespace vln
