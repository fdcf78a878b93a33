#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "agent/core/AgentDelegate.h"
#include "agent/core/AgentLock.h"
#include "agent/core/FreedMemory.h"
#include "agent/core/ResponseBody.h"
#include "agent/http/BaseRequest.h"
#include "agent/http/ConnectionBackoffHelper.h"
#include "agent/http/RequestLog.h"

namespace vln {
namespace agent {

class AppAgentState;

namespace http {

class AgentControllerSession;
class AppAgentControllerSession;

// The session each kind of state owns, as the handlers of its kinds see it.
AgentControllerSession& sessionOf(AgentState& state);
AppAgentControllerSession& sessionOf(AppAgentState& state);

// The completion every protobuf kind shares: it checks the outcome, keeps the connection
// back-off up to date, parses the answer and dispatches to the kind's handlers, each of
// which ends by emptying the kind's request slot (with a RequestReset).
//
// State is AgentState or AppAgentState; the handlers see that state's session. Response is
// the generated response message; it has the optional fields isSuccess and statusMessage.
template <class Response, class State>
class BaseProtobufResponse : public BaseRequest<State> {
public:
    using Session = std::remove_reference_t<decltype(sessionOf(std::declval<State&>()))>;

    // Parses an accepted body, without the agent lock, reading it away, and has the kind make
    // ready what it applies of a successful answer.
    void prepare(Request::ResponseType type, int status, ResponseBody& body) const override;
    // The parsed answer is freed after the agent lock: a large one is thousands of blocks, too
    // many to free while every transaction start waits. After a large one the allocator hands
    // the memory it freed back to the system.
    void onComplete(Request::ResponseType type, int status, ResponseBody& body) const override;

protected:
    BaseProtobufResponse(const AgentDelegate& agentDelegate, const std::shared_ptr<State>& state, std::string method,
                         std::string path)
        : BaseRequest<State>(state, std::move(method), std::move(path)), agentDelegate_(agentDelegate) {}

    // The exchange was aborted; by default the request stays in its slot.
    virtual void onAbort(const std::shared_ptr<State>& state) const { (void)state; }
    virtual void onError(Session& session, int status) const = 0;
    // The answer parsed but did not report success.
    virtual void onSoftFailure(Session& session, const Response& response) const = 0;
    virtual void onSuccess(State& state, const Response& response) const = 0;
    // Drops from a parsed answer what the kind refuses to keep; by default nothing.
    virtual void boundAnswer(Response& response) const { (void)response; }
    // Makes ready, without the agent lock, what onSuccess is to apply of an answer that
    // reported success; by default nothing.
    virtual void prepareSuccess(const Response& response) const { (void)response; }

    void handleError(Session& session, int status) const {
        logRequestError(this->logger(), this->name(), status);
        onError(session, status);
    }

    const AgentDelegate& agentDelegate() const { return agentDelegate_; }

private:
    static constexpr int kHttpOk = 200;
    // Only the configuration answer may be this large.
    static constexpr std::size_t kLargeBodyBytes = 1 << 20;

    static bool accepted(Request::ResponseType type, int status) {
        return type == Request::RESPONSE_RECEIVED && status == kHttpOk;
    }
    // Null when the body does not parse; otherwise bounded by the kind. The body is let go of
    // as the parse reads it, and whatever is left once it stops.
    std::unique_ptr<Response> parse(ResponseBody& body) const {
        parsedLargeBody_ = body.size() >= kLargeBodyBytes;
        auto response = std::make_unique<Response>();
        bool parsed = false;
        {
            ResponseBodyReader reader(body);
            parsed = response->ParseFromZeroCopyStream(&reader);
        }
        body.clear();
        if (!parsed) {
            return nullptr;
        }
        boundAnswer(*response);
        return response;
    }

    const AgentDelegate& agentDelegate_;
    // What prepare made of the body, taken by onComplete; the outcome is delivered once, both
    // steps on the same thread.
    mutable bool prepared_ = false;
    mutable std::unique_ptr<Response> parsed_;
    mutable bool parsedLargeBody_ = false;
};

template <class Response, class State>
void BaseProtobufResponse<Response, State>::prepare(Request::ResponseType type, int status, ResponseBody& body) const {
    if (accepted(type, status)) {
        parsed_ = parse(body);
        prepared_ = true;
        if (parsed_ && parsed_->issuccess()) {
            prepareSuccess(*parsed_);
        }
    }
}

template <class Response, class State>
void BaseProtobufResponse<Response, State>::onComplete(Request::ResponseType type, int status,
                                                       ResponseBody& body) const {
    // Held until the handlers have returned; if the state has been replaced meanwhile, it
    // (and its session) may die when this reference goes.
    const std::shared_ptr<State> state = this->state().lock();
    if (!state) {
        logInvalidAgentState(this->logger());
        return;
    }
    if (type == Request::RESPONSE_ABORTED) {
        onAbort(state);
        return;
    }
    Session& session = sessionOf(*state);
    if (type != Request::RESPONSE_RECEIVED) {
        state->connectionBackoffHelper->incrementErrorCount();
        handleError(session, status);
        return;
    }
    if (!accepted(type, status)) {
        handleError(session, status);
        return;
    }
    std::unique_ptr<Response> parsed = prepared_ ? std::move(parsed_) : parse(body);
    if (!parsed) {
        handleError(session, kHttpOk);
        return;
    }
    const Response& response = *parsed;
    state->connectionBackoffHelper->resetErrorCount();
    if (response.issuccess()) {
        logResponseMessage(this->logger(), this->name(), response);
        onSuccess(*state, response);
    } else {
        logRequestFailed(this->logger(), this->name(), response.statusmessage());
        onSoftFailure(session, response);
    }
    runAfterExclusiveAgentLock(
        [answer = std::shared_ptr<const Response>(std::move(parsed)), large = parsedLargeBody_]() mutable {
            answer.reset();
            if (large) {
                returnFreedMemory();
            }
        });
}

}  // namespace http
}  // namespace agent
}  // namespace vln
