/*
 * Renders an HTTP exchange as multi-line text, one function for the request and one for the
 * response. Both pass their header map through the same helper and splice the resulting block into
 * a format string, so the two texts share one layout.
 */
#include "agent/http/HttpTrace.h"

#include <boost/format.hpp>

namespace vln {
namespace agent {
namespace http {

namespace {
// Placeholders are numbered by feeding order, not by position: the request name is fed last, as
// %7%, yet printed first. Boost.Format throws when the argument count does not match, so change
// the string and its feeding chain together.
const char* const kRequestFormat =
    "%7% controller request\n  hostname: %1%\n  port: %2%\n  method: %3%\n  path: %4%\n"
    "  auth: orrisant-agent@%5%\n  headers: {\n%6%  }\n";
const char* const kResponseFormat = "%3% controller response\n  status: %1%\n  headers: {\n%2%  }\n";
const char* const kHeaderIndent = "    ";

// One line per header, in the header map's order (names sorted without regard to case).
std::string headerLines(const web::http::http_headers& headers) {
    // Stays empty when there are no headers, which leaves the closing brace directly on the next
    // line.
    std::string lines;
    for (const auto& header : headers) {
        lines += kHeaderIndent;
        lines += header.first;
        lines += ": ";
        lines += header.second;
        lines += '\n';
    }
    return lines;
}
}  // namespace

std::string requestTraceText(const Request& request, const web::uri& baseUri,
                             const web::http::http_request& httpRequest, const std::string& account) {
    return (boost::format(kRequestFormat) % baseUri.host() % baseUri.port() % request.method() %
            httpRequest.request_uri().path() % account % headerLines(httpRequest.headers()) % request.name())
        .str();
}

std::string responseTraceText(const std::string& requestName, const web::http::http_response& response) {
    return (boost::format(kResponseFormat) % response.status_code() % headerLines(response.headers()) % requestName)
        .str();
}

}  // namespace http
}  // namespace agent
}  // namespace vln
