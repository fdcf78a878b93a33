/*
 * Writes the log lines about requests and their answers. Whole messages go to the protobuf channel
 * at trace level, with the account key replaced first, while HTTP errors and failed requests are
 * warnings on the agent channel. Both message loggers share one helper and differ only in their
 * pattern.
 */
#include "agent/http/RequestLog.h"

#include <memory>

#include <boost/format.hpp>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "agent/core/LoggerAdapter.h"
#include "agent/core/Utf8String.h"
#include "agent/http/AnswerTextBounds.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const char* const kInvalidAgentState = "Attempting to access invalid agent state";
// boost::format throws by default when the number of arguments fed differs from the pattern's
// placeholders, so change a pattern together with its caller. With Metric data and 503 this one
// gives: Metric data request error. Http status=503.
const char* const kRequestError = "%1% request error. Http status=%2%";
const char* const kLoggedRequestFailed = "%1% request failed {%2%}";
const char* const kRequestMessage = "%1% request:\n{%2%}";
const char* const kResponseMessage = "%1% response:\n{%2%}";

const char* const kAccountKeyField = "accountKey";
const char* const kLoggedRedacted = "****";

// The text form with the account key the controller gave this node replaced: it authorises
// every upload of the node, so it stays out of the log files like the access key.
std::string textWithoutAccountKey(const google::protobuf::Message& message) {
    const google::protobuf::FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(kAccountKeyField);
    // The order matters: the null test guards the rest, and HasField may be asked only about a
    // field that is not repeated. The type test keeps SetString below from being used on a field
    // that is not a string, which protobuf treats as a fatal error.
    if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_STRING || field->is_repeated() ||
        !message.GetReflection()->HasField(message, field)) {
        return message.DebugString();
    }
    // New makes an empty message of the same concrete type, owned by this function. The redaction
    // is done on this copy because the caller's message must keep its real key.
    std::unique_ptr<google::protobuf::Message> copy(message.New());
    copy->CopyFrom(message);
    copy->GetReflection()->SetString(copy.get(), field, kLoggedRedacted);
    return copy->DebugString();
}

void logMessage(const Logger& logger, const std::string& name, const char* pattern,
                const google::protobuf::Message& message) {
    VLN_LOG(logger, PROTOBUF_CHANNEL, LogLevel::TRACE)
        << boost::format(pattern) % name % textWithoutAccountKey(message);
}
}  // namespace

void logInvalidAgentState(const Logger& logger) {
    VLN_LOG(logger, PROTOBUF_CHANNEL, LogLevel::WARN) << kInvalidAgentState;
}

void logRequestError(const Logger& logger, const std::string& name, int status) {
    VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kRequestError) % name % status;
}

void logRequestFailed(const Logger& logger, const std::string& name, const std::string& statusMessage) {
    // The status text is cut to a byte limit, so a long one cannot flood the log.
    VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN)
        << boost::format(kLoggedRequestFailed) % name % utf8::truncate(statusMessage, kMaxLoggedStatusMessageBytes);
}

void logRequestMessage(const Logger& logger, const std::string& name, const google::protobuf::Message& message) {
    logMessage(logger, name, kRequestMessage, message);
}

void logResponseMessage(const Logger& logger, const std::string& name, const google::protobuf::Message& message) {
    logMessage(logger, name, kResponseMessage, message);
}

}  // namespace http
}  // namespace agent
}  // namespace vln
