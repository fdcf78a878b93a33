#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "agent/core/AgentState.h"
#include "agent/core/Loggable.h"
#include "agent/core/Request.h"

namespace vln {
namespace agent {
namespace http {

// A request built for one agent state: AgentState for the base agent's kinds, AppAgentState
// for the application agent's. It holds the state only weakly: a request in flight never
// keeps a replaced state alive, and finds out at completion whether it is still there.
template <class State>
class BaseRequest : public Request, private Loggable {
    static_assert(std::is_base_of_v<AgentState, State>, "a request belongs to an agent state");

public:
    const std::string& method() const override { return method_; }
    const std::string& path() const override { return path_; }

protected:
    BaseRequest(const std::shared_ptr<State>& state, std::string method, std::string path)
        : Loggable(state->logger), state_(state), path_(std::move(path)), method_(std::move(method)) {}

    using Loggable::logger;
    const std::weak_ptr<State>& state() const { return state_; }
    // For a kind whose path depends on what it is filled with: only while the request is
    // being built, never once it has been handed to the transport.
    void setPath(std::string path) { path_ = std::move(path); }

private:
    const std::weak_ptr<State> state_;
    std::string path_;
    const std::string method_;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
