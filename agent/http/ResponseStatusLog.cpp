/*
 * Writes the closing log line of a request whose answer is not parsed, and leaves the wording of
 * failures to logRequestError.
 */
#include "agent/http/ResponseStatusLog.h"

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/http/RequestLog.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const char* const kResponseStatus = "%1% response. Http status=%2%";
}  // namespace

void logCompletionStatus(const Logger& logger, const std::string& name, Request::ResponseType type, int status) {
    // The type decides, not the status: an answer typed as an error is logged as one even with
    // status 200.
    if (type == Request::RESPONSE_RECEIVED) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kResponseStatus) % name % status;
    } else {
        logRequestError(logger, name, status);
    }
}

}  // namespace http
}  // namespace agent
}  // namespace vln
