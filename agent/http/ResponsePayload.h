#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "agent/core/Request.h"
#include "agent/core/ResponseBody.h"

namespace vln {
namespace agent {
namespace http {

// The outcome of one exchange, filled by the transport and handed to the response delegate.
// It shares the ownership of the request, so the request stays valid until the outcome has
// been delivered even if its owner has let go of it meanwhile.
class ResponsePayload {
public:
    explicit ResponsePayload(std::shared_ptr<const Request> request) : request_(std::move(request)) {}
    ResponsePayload(const ResponsePayload&) = delete;
    ResponsePayload& operator=(const ResponsePayload&) = delete;

    const Request& request() const { return *request_; }

    // Lets the request parse the outcome; called by the response delegate before it takes the
    // agent lock for onComplete.
    void prepare() { request_->prepare(type, status, body); }

    // Hands the outcome to the request, then lets go of what is left of the body; called by the
    // response delegate.
    void onComplete() {
        request_->onComplete(type, status, body);
        body.clear();
    }

    Request::ResponseType type = Request::RESPONSE_RECEIVED;
    // 0 while no response has arrived.
    int status = 0;
    // Read only for responses that were accepted.
    ResponseBody body;
    // The final step of the exchange has begun; an abort no longer changes the outcome.
    std::atomic<bool> completionStarted{false};
    std::atomic<bool> abortRequested{false};
    // The response's head has come and its body is being read: an abort then leaves the
    // exchange to end on its own thread (see NativePendingRequest::doAbort).
    std::atomic<bool> bodyStarted{false};

private:
    const std::shared_ptr<const Request> request_;
};

// Receives the outcome of every exchange, on an HTTP worker thread.
class ResponseDelegate {
public:
    virtual ~ResponseDelegate() = default;
    virtual void responseReceived(const std::shared_ptr<ResponsePayload>& payload) const = 0;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
