#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "agent/core/AgentDelegate.h"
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

    // Parses an accepted body, without the agent lock.
    void prepare(Request::ResponseType type, int status, const unsigned char* body,
                 unsigned long length) const override;
    void onComplete(Request::ResponseType type, int status, const unsigned char* body,
                    unsigned long length) const override;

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

    void handleError(Session& session, int status) const {
        logRequestError(this->logger(), this->name(), status);
        onError(session, status);
    }

    const AgentDelegate& agentDelegate() const { return agentDelegate_; }

private:
    static constexpr int kHttpOk = 200;
    // The largest body the protobuf parser accepts.
    static constexpr unsigned long kMaxResponseLength = 0x7FFFFFFE;

    static bool accepted(Request::ResponseType type, int status, unsigned long length) {
        return type == Request::RESPONSE_RECEIVED && status == kHttpOk && length <= kMaxResponseLength;
    }
    // Null when the body does not parse; otherwise bounded by the kind.
    std::unique_ptr<Response> parse(const unsigned char* body, unsigned long length) const {
        auto response = std::make_unique<Response>();
        if (!response->ParseFromArray(body, static_cast<int>(length))) {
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
};

template <class Response, class State>
void BaseProtobufResponse<Response, State>::prepare(Request::ResponseType type, int status, const unsigned char* body,
                                                    unsigned long length) const {
    if (accepted(type, status, length)) {
        parsed_ = parse(body, length);
        prepared_ = true;
    }
}

template <class Response, class State>
void BaseProtobufResponse<Response, State>::onComplete(Request::ResponseType type, int status,
                                                       const unsigned char* body, unsigned long length) const {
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
    if (!accepted(type, status, length)) {
        handleError(session, status);
        return;
    }
    const std::unique_ptr<Response> parsed = prepared_ ? std::move(parsed_) : parse(body, length);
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
}

}  // namespace http
}  // namespace agent
}  // namespace vln
