#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "agent/core/Request.h"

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
    void prepare() const {
        request_->prepare(type, status, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    }

    // Hands the outcome to the request; called by the response delegate.
    void onComplete() const {
        request_->onComplete(type, status, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    }

    Request::ResponseType type = Request::RESPONSE_RECEIVED;
    // 0 while no response has arrived.
    int status = 0;
    // Read only for responses that were accepted.
    std::string body;
    // The final step of the exchange has begun; an abort no longer changes the outcome.
    std::atomic<bool> completionStarted{false};
    std::atomic<bool> abortRequested{false};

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
