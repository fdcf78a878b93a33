#pragma once

#include <string>

#include <cpprest/http_msg.h>

#include "agent/core/Request.h"

namespace vln {
namespace agent {
namespace http {

// The TRACE texts of an exchange. Bodies are never shown; the request text shows the headers
// set so far, not those the HTTP library adds when it sends (such as the credentials).
std::string requestTraceText(const Request& request, const web::uri& baseUri,
                             const web::http::http_request& httpRequest, const std::string& account);
std::string responseTraceText(const std::string& requestName, const web::http::http_response& response);

}  // namespace http
}  // namespace agent
}  // namespace vln
