#pragma once

#include <string>

#include <cpprest/http_msg.h>

#include "agent/core/Request.h"

namespace vln {
namespace agent {
namespace http {

// The TRACE texts of an exchange. Bodies are never shown; the request text shows the headers
// set so far, not those the HTTP library adds when it sends (such as the credentials).
std::string requestTraceText(Request const& request, web::uri const& baseUri,
                             web::http::http_request const& httpRequest, std::string const& account);
std::string responseTraceText(std::string const& requestName, web::http::http_response const& response);

}  // namespace http
}  // namespace agent
}  // namespace vln
