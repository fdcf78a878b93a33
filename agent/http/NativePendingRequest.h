#pragma once

#include <chrono>
#include <memory>

#include <pplx/pplxtasks.h>

#include "agent/core/Request.h"
#include "agent/http/ExchangeLink.h"
#include "agent/http/ResponsePayload.h"

namespace vln {
namespace agent {
namespace http {

// The handle of one exchange of the asynchronous client. Deleting it lets the exchange run on.
class NativePendingRequest : public PendingRequest {
public:
    NativePendingRequest(std::shared_ptr<ResponsePayload> payload, pplx::cancellation_token_source cancellation,
                         std::shared_ptr<ExchangeLink> link, std::chrono::milliseconds waitBound);

    // Cancels the exchange's network operations unless its final step has begun; the outcome
    // is then delivered as aborted.
    void doAbort() override;
    // Returns once the outcome has been delivered, or once the wait bound has passed: the
    // exchange is then abandoned and delivers nothing. Never call it while holding a lock the
    // response delegate takes, nor from inside that delegate.
    void doWait() override;
    // The exchange has ended or was abandoned: nobody waits for it any more.
    bool finished() const;

private:
    // Weak: the exchange keeps its payload alive until the delivery, and a handle kept after
    // it (or a client's list of its exchanges) must not keep the request alive.
    const std::weak_ptr<ResponsePayload> payload_;
    pplx::cancellation_token_source cancellation_;
    const std::shared_ptr<ExchangeLink> link_;
    const std::chrono::milliseconds waitBound_;
};

// The handle of an exchange that was over before its handle was handed out (the synchronous
// client's): there is nothing left to abort or to wait for.
class EmptyNativePendingRequest : public PendingRequest {
public:
    void doAbort() override {}
    void doWait() override {}
};

}  // namespace http
}  // namespace agent
}  // namespace vln
