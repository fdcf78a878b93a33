#pragma once

#include <cstddef>
#include <string>

#include "agent/core/Logger.h"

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

// The lengths of the texts the agent keeps from a configuration answer. Every request, header
// and upload repeats the identifiers, so a long one would cost every transaction; real ones
// are a few dozen bytes.
constexpr std::size_t kMaxAnswerIdentifierBytes = 256;
constexpr std::size_t kMaxAnswerVersionBytes = 256;
// A failed answer's message reaches the log only this far.
constexpr std::size_t kMaxLoggedStatusMessageBytes = 1024;

// Whether the answer's identity (account and controller GUIDs, account key) fits its bounds;
// when not, a WARN names the field and its length, and the whole answer must be refused.
bool answerIdentityFits(const velanor::pb::Agent::AgentConfigResponse& response, const Logger& logger);

// Whether a text of the answer that the agent would keep fits its bound; when not, a WARN
// names the field and its length, and the field is to be ignored.
bool answerTextFits(const char* field, const std::string& text, std::size_t maxBytes, const Logger& logger);

}  // namespace http
}  // namespace agent
}  // namespace vln
