#include "agent/http/RequestLog.h"

#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "agent/core/LoggerAdapter.h"
#include "agent/core/Utf8String.h"
#include "agent/http/ConfigAnswerBounds.h"

namespace vln {
namespace agent {
namespace http {

namespace {
constexpr char kInvalidAgentState[] = "Attempting to access invalid agent state";
constexpr char kRequestError[] = " request error. Http status=";
constexpr char kRequestFailed[] = " request failed ";
constexpr char kRequestMessage[] = " request:\n";
constexpr char kResponseMessage[] = " response:\n";

constexpr char kAccountKeyField[] = "accountKey";
constexpr char kRedacted[] = "****";

// The text form with the account key the controller gave this node replaced: it authorises
// every upload of the node, so it stays out of the log files like the access key.
std::string textWithoutAccountKey(google::protobuf::Message const& message) {
    const google::protobuf::FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(kAccountKeyField);
    if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_STRING ||
        field->is_repeated() || !message.GetReflection()->HasField(message, field)) {
        return message.DebugString();
    }
    std::unique_ptr<google::protobuf::Message> copy(message.New());
    copy->CopyFrom(message);
    copy->GetReflection()->SetString(copy.get(), field, kRedacted);
    return copy->DebugString();
}

void logMessage(Logger const& logger, std::string const& name, char const* what,
                google::protobuf::Message const& message) {
    VLN_LOG(logger, PROTOBUF_CHANNEL, LogLevel::TRACE) << name << what << "{" << textWithoutAccountKey(message) << "}";
}
}  // namespace

void logInvalidAgentState(Logger const& logger) {
    VLN_LOG(logger, PROTOBUF_CHANNEL, LogLevel::WARN) << kInvalidAgentState;
}

void logRequestError(Logger const& logger, std::string const& name, int status) {
    VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << name << kRequestError << status;
}

void logRequestFailed(Logger const& logger, std::string const& name, std::string const& statusMessage) {
    VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN)
        << name << kRequestFailed << "{" << utf8::truncate(statusMessage, kMaxLoggedStatusMessageBytes) << "}";
}

void logRequestMessage(Logger const& logger, std::string const& name, google::protobuf::Message const& message) {
    logMessage(logger, name, kRequestMessage, message);
}

void logResponseMessage(Logger const& logger, std::string const& name, google::protobuf::Message const& message) {
    logMessage(logger, name, kResponseMessage, message);
}

}  // namespace http
}  // namespace agent
}  // namespace vln
