#pragma once

#include <chrono>
#include <memory>

#include <pplx/pplxtasks.h>

#include "agent/core/Request.h"
#include "agent/http/BoundedBodyBuffer.h"
#include "agent/http/ExchangeLink.h"
#include "agent/http/ResponsePayload.h"

namespace vln {
namespace agent {
namespace http {

// The handle of one exchange of the asynchronous client. Deleting it lets the exchange run on.
class NativePendingRequest : public PendingRequest {
public:
    // How long an aborted exchange whose body was coming has to end on its own before its
    // network operations are cancelled.
    static constexpr std::chrono::milliseconds kCancelGrace{500};

    NativePendingRequest(std::shared_ptr<ResponsePayload> payload, const std::shared_ptr<BoundedBodyBuffer>& body,
                         pplx::cancellation_token_source cancellation, std::shared_ptr<ExchangeLink> link,
                         std::chrono::milliseconds waitBound);

    // Ends the exchange as aborted unless its final step has begun. Before the response's head
    // has come, its network operations are cancelled. Once its body is being read they are not:
    // the HTTP library's cancel closes the socket from this thread while the library's own
    // thread may be between two steps of a read, which then reads a freed buffer. The body
    // refuses its next piece instead, and the library ends the exchange on its own thread; one
    // still on after kCancelGrace (its body stalled) is cancelled from the worker pool.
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
    // Weak: the exchange keeps it while it runs.
    const std::weak_ptr<BoundedBodyBuffer> body_;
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
