#pragma once

#include <cstddef>
#include <string>

#include "agent/core/Logger.h"

namespace google {
namespace protobuf {
class FieldDescriptor;
class Message;
}  // namespace protobuf
}  // namespace google

namespace velanor {
namespace pb {
namespace Agent {
class AgentConfigResponse;
}  // namespace Agent
}  // namespace pb
}  // namespace velanor

namespace vln {
namespace agent {
namespace http {

// The lengths of the texts a configuration answer may hand the agent to keep. Real rules,
// names and values are a few dozen bytes; each bound leaves a wide margin above them.
// Identifiers, keys and GUIDs: every request, header and upload repeats them, so a long one
// would cost every transaction.
constexpr std::size_t kMaxAnswerIdentifierBytes = 256;
constexpr std::size_t kMaxAnswerVersionBytes = 256;
// A failed answer's message reaches the log only this far.
constexpr std::size_t kMaxLoggedStatusMessageBytes = 1024;
// Match patterns, property values and every text not bound otherwise.
constexpr std::size_t kMaxAnswerTextBytes = 4096;
// Backend names and types, as the application's own are bounded.
constexpr std::size_t kMaxAnswerBackendNameBytes = 1024;
// Whole documents: the injected page script template and match-point rules in XML.
constexpr std::size_t kMaxAnswerDocumentBytes = 64 * 1024;

// The bound of a text field of an answer; SIZE_MAX for the fields checked where they are used
// (the identity, the version and the status message).
std::size_t answerTextBound(const google::protobuf::FieldDescriptor& field);

// Drops from a controller answer every text longer than its bound, together with the entry it
// belongs to: an element of the outermost list holding it is removed whole (a rule without its
// pattern or short of one of its conditions, a transaction without its name); a text outside
// any list is cleared alone. Undeclared fields of nested messages, which nothing reads, are
// dropped too. One WARN per refused field names the answer, the field, how many texts were
// refused and the longest length.
void boundAnswerTexts(google::protobuf::Message& answer, const char* answerName, const Logger& logger);

// Whether the answer's identity (account and controller GUIDs, account key) fits its bounds;
// when not, a WARN names the field and its length, and the whole answer must be refused.
bool answerIdentityFits(const velanor::pb::Agent::AgentConfigResponse& response, const Logger& logger);

// Whether a text of the answer that the agent would keep fits its bound; when not, a WARN
// names the field and its length, and the field is to be ignored.
bool answerTextFits(const char* field, const std::string& text, std::size_t maxBytes, const Logger& logger);

}  // namespace http
}  // namespace agent
}  // namespace vln
