#pragma once

#include <string>

#include "agent/core/Logger.h"

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace vln {
namespace agent {
namespace http {

// The log lines the request kinds share. Each is written only when the logger wants it, and
// protobuf text forms are built only then.

// WARN on "protobuf": the state that built a request is gone.
void logInvalidAgentState(Logger const& logger);
// WARN on "agent": name + " request error. Http status=" + status.
void logRequestError(Logger const& logger, std::string const& name, int status);
// WARN on "agent": name + " request failed {" + statusMessage + "}".
void logRequestFailed(Logger const& logger, std::string const& name, std::string const& statusMessage);
// TRACE on "protobuf": name + " request:\n{" + text form + "}".
void logRequestMessage(Logger const& logger, std::string const& name, google::protobuf::Message const& message);
// TRACE on "protobuf": name + " response:\n{" + text form + "}".
void logResponseMessage(Logger const& logger, std::string const& name, google::protobuf::Message const& message);

}  // namespace http
}  // namespace agent
}  // namespace vln
