#include "agent/http/NativePendingRequest.h"

#include <utility>

#include <pplx/threadpool.h>
#include <boost/asio/steady_timer.hpp>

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
        return;
    }
    // A body that stalls brings no next piece to refuse: once the grace has passed with the
    // exchange still on, nothing is being read, and the cancel ends it.
    auto timer =
        std::make_shared<boost::asio::steady_timer>(crossplat::threadpool::shared_instance().service(), kCancelGrace);
    timer->async_wait([timer, cancellation = cancellation_, link = link_](const boost::system::error_code&) {
        if (!link->ended()) {
            cancellation.cancel();
        }
    });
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
