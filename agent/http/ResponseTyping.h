#pragma once

#include <cstdint>

#include <cpprest/http_msg.h>

#include "agent/core/Logger.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/ResponsePayload.h"

namespace vln {
namespace agent {
namespace http {

// No response body is accepted (or read into memory) beyond this size, whatever its framing;
// each kind accepts at most its own (maxResponseBytesOf).
inline constexpr std::uint64_t kMaxResponseBodyBytes = kLargeResponseBytes;

// Sorts an arrived response into the payload: status 200 is received, any other status an
// error (kept when it lies in 100..999, else 500), and so is a response without transfer
// encoding whose Content-Length is missing, 0 or above the body limit of its kind.
void typeResponse(const web::http::http_response& response, ResponsePayload& payload, const Logger& logger);

// Sorts a failure of the HTTP library: cancelled by an abort, cancelled otherwise or timed out,
// or any other transport failure.
// Types an exchange that ended after its abort was asked for, whatever ended it.
void typeAborted(ResponsePayload& payload, const Logger& logger);
void typeHttpError(const web::http::http_exception& error, ResponsePayload& payload, const Logger& logger);

// Any other failure on the way (for instance a body over the limit): an error.
void typeFailure(const char* what, ResponsePayload& payload, const Logger& logger);

}  // namespace http
}  // namespace agent
}  // namespace vln
