#pragma once

#include <string>

#include "agent/core/Logger.h"
#include "agent/core/Request.h"

namespace vln {
namespace agent {
namespace http {

// The line of a kind that completes without parsing an answer: DEBUG on "agent"
// name + " response. Http status=" + status when a response arrived, otherwise the WARN
// line name + " request error. Http status=" + status.
void logCompletionStatus(const Logger& logger, const std::string& name, Request::ResponseType type, int status);

}  // namespace http
}  // namespace agent
}  // namespace vln
