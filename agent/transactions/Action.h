#pragma once

#include <string>

#include "Config.pb.h"
#include "agent/core/Logger.h"
#include "agent/transactions/RequestDataFunction.h"

namespace vln {
namespace agent {
namespace naming {

// Computes the name part that a custom rule's action adds to the rule's name. Only HTTP
// splits on request data produce one. A view over the controller's message and the caller's
// request-data function, both of which must outlive it.
class Action {
public:
    Action(const Logger& logger, const velanor::pb::Config::Action& action, const RequestDataFunction& requestData);

    // The empty text when the action is of another kind or the request lacks what it needs.
    std::string getName(const std::string& entryPointType) const;

private:
    const Logger& logger_;
    const velanor::pb::Config::Action& action_;
    const RequestDataFunction& requestData_;
};

}  // namespace naming
}  // namespace agent
}  // namespace vln
