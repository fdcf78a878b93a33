/*
 * Runs one HTTP exchange to its end inside sendRequest and reports the outcome through the log.
 * The library request first gets its body buffer, then the certificate verdict is made and shared
 * with the library client, and finally the calling thread blocks on the response task. The
 * request's own prepare and onComplete are not called, so the caller learns of a failed exchange
 * from the log alone.
 */
#include "agent/http/SynchronousClient.h"

#include <exception>
#include <stdexcept>
#include <system_error>

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/http/BoundedBodyBuffer.h"
#include "agent/http/NativePendingRequest.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const char* const kSynchronousNotInitialized = "Not sending out request, http client not initialized correctly";
const char* const kSynchronousInvalidClientArguments =
    "Invalid args passed while creating synchronous HTTP client: %1%";
const char* const kSucceeded = "synchronous request succeeded";
const char* const kFailed = "synchronous request failed";
const char* const kCancelled = "synchronous request cancelled";
const char* const kTimedOut = "synchronous request timed out";
const char* const kSynchronousHttpException = "synchronous request had HTTP exception: %1%";
constexpr int kStatusOk = 200;

using web::http::http_response;

// Nobody wants the body: a buffer that takes none of it ends the download at its first piece
// instead of keeping it, and that failure is observed, since the task library ends the process
// on a failed task that nobody looked at.
void refuseBody(const http_response& response) {
    // Taking the task rather than its response makes this continuation run after a failure too;
    // one that took the response would be skipped and the exception would stay unobserved.
    response.content_ready().then([](pplx::task<http_response> content) {
        try {
            content.wait();
        } catch (...) {
        }
    });
}
}  // namespace

SynchronousClient::SynchronousClient(const ControllerInfo& controllerInfo, const AnalyticsInfo& analyticsInfo,
                                     Logger& logger, std::chrono::microseconds timeout)
    : BaseHTTPClient(controllerInfo, analyticsInfo, logger, timeout, trust::ControllerTrust::kDefaultReadBound) {}

// Returns null only when the client is not initialized. Invalid client arguments, a transport
// failure and a status other than 200 give the same empty handle as a success, so a handle does
// not prove delivery: a 503 is logged at WARN and still returns one.
std::unique_ptr<PendingRequest> SynchronousClient::sendRequest(const std::shared_ptr<const Request>& request) const {
    if (!initialized()) {
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::WARN) << kSynchronousNotInitialized;
        return nullptr;
    }
    web::http::http_request httpRequest = buildHttpRequest(*request);
    // Must be set before the request is sent, since the library writes the body into this stream.
    // It is the buffer that refuseBody counts on to end the download.
    httpRequest.set_response_stream(
        Concurrency::streams::streambuf<std::uint8_t>(std::make_shared<BoundedBodyBuffer>(0, 0)).create_ostream());
    auto handle = std::make_unique<EmptyNativePendingRequest>();
    // Kept here as well as handed to the client, so that it can still be asked to log a refusal
    // after the exchange has failed.
    const std::shared_ptr<trust::CertificateVerdict> verdict =
        certificateVerdict(request->receiver(), pplx::cancellation_token::none());
    std::unique_ptr<web::http::client::http_client> libraryClient;
    try {
        // The caller waits for the exchange: its logger outlives it.
        libraryClient = makeLibraryClient(request->receiver(), verdict,
                                          [this](const trust::ControllerTrust::LogStep& step) { step(logger()); });
    } catch (const std::invalid_argument& e) {
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::WARN) << boost::format(kSynchronousInvalidClientArguments) % e.what();
        return handle;
    }
    const Logger& log = logger();
    try {
        // The continuation is skipped when no response comes, and get() rethrows the failure into
        // the handlers below. Because get() waits for the continuation, the log reference it
        // captures stays valid while it runs.
        libraryClient->request(httpRequest)
            .then([&log](http_response response) {
                // Comes before the status check so that the body is refused for a 200 and for any
                // other status alike.
                refuseBody(response);
                if (response.status_code() == kStatusOk) {
                    VLN_LOG(log, HTTP_CHANNEL, LogLevel::DEBUG) << kSucceeded;
                } else {
                    VLN_LOG(log, HTTP_CHANNEL, LogLevel::WARN) << kFailed;
                }
            })
            .get();
    } catch (const web::http::http_exception& e) {
        if (e.error_code() == std::errc::operation_canceled) {
            VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::DEBUG) << kCancelled;
        } else if (e.error_code() == std::errc::timed_out) {
            VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::DEBUG) << kTimedOut;
        } else {
            VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::WARN) << boost::format(kSynchronousHttpException) % e.what();
            verdict->logRefusal(logger());
        }
    } catch (const std::exception& e) {
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::WARN) << boost::format(kSynchronousHttpException) % e.what();
    }
    return handle;
}

}  // namespace http
}  // namespace agent
}  // namespace vln
