/*
 * Fetches the host's instance id with one blocking HTTP GET and returns the body of the answer as
 * UTF-8 text. The constructors only fix the URI, the standard one or one under a given base
 * address; each call of instanceId makes its own client. The failures handled here end in a
 * warning and an empty id.
 */
#include "agent/http/AWSInstanceIdSource.h"

#include <stdexcept>
#include <system_error>

#include <cpprest/http_client.h>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {
namespace http {

namespace {

const std::string kInstanceMetadataServiceAddress = "http://169.254.169.254";
const std::string kInstanceIdPath = "/latest/meta-data/instance-id";
// Must stay below the two strings it joins: within a source file, such objects are initialised in
// the order of their definitions.
const std::string kAWSInstanceMetadataServiceURI = kInstanceMetadataServiceAddress + kInstanceIdPath;

const char* const kInstanceIdRequestFailed = "Request to get AWS instance id failed";
const char* const kInstanceIdRequestTimedOut = "Request to get AWS instance id timed out";
const char* const kBadHttpException = "Request to get AWS has bad http exception: ";
const char* const kInvalidArguments = "Invalid args in request to get AWS instance id: ";

}  // namespace

AWSInstanceIdSource::AWSInstanceIdSource(Logger& logger) : Loggable(logger), uri_(kAWSInstanceMetadataServiceURI) {}

AWSInstanceIdSource::AWSInstanceIdSource(Logger& logger, const std::string& serviceAddress)
    : Loggable(logger), uri_(serviceAddress + kInstanceIdPath) {}

std::string AWSInstanceIdSource::instanceId(std::chrono::milliseconds timeout) const {
    try {
        web::http::client::http_client_config config;
        config.set_timeout(timeout);
        web::http::client::http_client client(utility::conversions::to_string_t(uri_), config);
        // The exchange runs on the HTTP library's workers; this thread only waits for it, so
        // no worker is ever blocked on another one.
        web::http::http_response response = client.request(web::http::methods::GET).get();
        // A status other than 200 gives no id, since its body would be an error text and not an
        // id.
        if (response.status_code() != web::http::status_codes::OK) {
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kInstanceIdRequestFailed;
            return {};
        }
        // The body arrives separately from the headers, hence the second wait, still inside the
        // try block. The text is returned as received.
        return utility::conversions::to_utf8string(response.extract_string().get());
    } catch (const web::http::http_exception& e) {
        // A time-out arrives as an http_exception like other transport errors; only its error code
        // tells it apart.
        if (e.error_code() == std::errc::timed_out) {
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kInstanceIdRequestTimedOut;
        } else {
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kBadHttpException << e.what();
        }
    } catch (const std::invalid_argument& e) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kInvalidArguments << e.what();
    }
    // Reached after a logged exception; the caller sees the same empty id as for a bad status.
    return {};
}

}  // namespace http
}  // namespace agent
}  // namespace vln
