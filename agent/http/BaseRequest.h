#pragma once

#include <memory>
#include <string>
#include <utility>

#include "agent/core/Loggable.h"
#include "agent/http/Request.h"

namespace vln {
namespace agent {
namespace http {

// A request built for one agent state. It holds the state only weakly: a request in flight
// never keeps a replaced state alive, and finds out at completion whether it is still there.
template <class State>
class BaseRequest : public Request, private Loggable {
public:
    std::string const& method() const override { return method_; }
    std::string const& path() const override { return path_; }

protected:
    BaseRequest(Logger& logger, std::shared_ptr<State> const& state, std::string method, std::string path)
        : Loggable(logger), state_(state), path_(std::move(path)), method_(std::move(method)) {}

    using Loggable::logger;
    std::weak_ptr<State> const& state() const { return state_; }

private:
    const std::weak_ptr<State> state_;
    const std::string path_;
    const std::string method_;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
