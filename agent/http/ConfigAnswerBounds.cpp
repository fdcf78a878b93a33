/*
 * Compares the byte length of texts in a configuration answer with an upper bound and logs a WARN
 * for one that is too long. Both public checks end in the same helper and differ in the line it
 * logs: one speaks of a refused answer, the other of an ignored field.
 */
#include "agent/http/ConfigAnswerBounds.h"

#include <boost/format.hpp>

#include "AppAgentConfigRequest.pb.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {
namespace http {

namespace {

const char* const kRefusedAnswer = "Refused config answer: %1% of %2% bytes is longer than %3%";
const char* const kIgnoredField = "Ignored %1% of %2% bytes in config answer, longer than %3%";
const char* const kAccountGuid = "accountGUID";
const char* const kControllerGuid = "controllerGUID";
const char* const kAccountKey = "accountKey";

// The bound is inclusive: with 256, a text of 256 bytes fits and one of 257 does not. A new line
// needs exactly these three placeholders, since boost::format throws by default on a wrong
// argument count.
bool fits(const char* line, const char* field, const std::string& text, std::size_t maxBytes, const Logger& logger) {
    if (text.size() <= maxBytes) {
        return true;
    }
    VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << boost::format(line) % field % text.size() % maxBytes;
    return false;
}

bool identityFieldFits(const char* field, const std::string& text, const Logger& logger) {
    return fits(kRefusedAnswer, field, text, kMaxAnswerIdentifierBytes, logger);
}

}  // namespace

// Stops at the first identifier that is too long, so an answer with several of them logs one WARN.
bool answerIdentityFits(const velanor::pb::Agent::AgentConfigResponse& response, const Logger& logger) {
    return identityFieldFits(kAccountGuid, response.accountguid(), logger) &&
           identityFieldFits(kControllerGuid, response.controllerguid(), logger) &&
           identityFieldFits(kAccountKey, response.accountkey(), logger);
}

bool answerTextFits(const char* field, const std::string& text, std::size_t maxBytes, const Logger& logger) {
    return fits(kIgnoredField, field, text, maxBytes, logger);
}

}  // namespace http
}  // namespace agent
}  // namespace vln
