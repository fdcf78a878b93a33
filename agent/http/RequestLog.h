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
void logInvalidAgentState(const Logger& logger);
// WARN on "agent": name + " request error. Http status=" + status.
void logRequestError(const Logger& logger, const std::string& name, int status);
// WARN on "agent": name + " request failed {" + statusMessage + "}".
void logRequestFailed(const Logger& logger, const std::string& name, const std::string& statusMessage);
// TRACE on "protobuf": name + " request:\n{" + text form + "}".
void logRequestMessage(const Logger& logger, const std::string& name, const google::protobuf::Message& message);
// TRACE on "protobuf": name + " response:\n{" + text form + "}".
void logResponseMessage(const Logger& logger, const std::string& name, const google::protobuf::Message& message);

}  // namespace http
}  // namespace agent
}  // namespace vln
