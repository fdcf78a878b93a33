/*
 * Turns the end of an HTTP exchange into the type and status that a ResponsePayload carries to its
 * request. An arrived response is judged by its head alone, while a failure is judged by its error
 * code and by whether an abort was asked for. RESPONSE_RECEIVED is not set here: it is the
 * payload's initial type and survives only when no check objects.
 */
#include "agent/http/ResponseTyping.h"

#include <system_error>

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {
namespace http {

namespace {
constexpr int kHttpOk = 200;
constexpr int kLowestStatus = 100;
constexpr int kHighestStatus = 999;
constexpr int kStatusForInvalidStatus = 500;
const char* const kTransferEncoding = "transfer-encoding";
const char* const kInvalidHeader = "Invalid header in Http response";
const char* const kRequestCancelled = "request cancelled";
const char* const kResponseRequestTimedOut = "request timed out";
const char* const kResponseHttpException =
    "request had HTTP exception: \"%1%\". Error details={Code=%2%, category=%3%, message=%4%}";
const char* const kResponseRequestFailed = "request failed: \"%1%\"";
}  // namespace

void typeResponse(const web::http::http_response& response, ResponsePayload& payload, const Logger& logger) {
    const int status = response.status_code();
    if (status == kHttpOk) {
        payload.status = kHttpOk;
    } else {
        payload.type = Request::RESPONSE_ERROR;
        // A 404 is kept as 404, while 99 or 1200 becomes 500.
        payload.status = (status >= kLowestStatus && status <= kHighestStatus) ? status : kStatusForInvalidStatus;
    }
    // With a transfer encoding there is no length to judge in advance, so a limit on such a body
    // can only take effect while it is read.
    if (!response.headers().has(kTransferEncoding)) {
        // The library gives 0 for a missing Content-Length, so the test below 1 covers both cases.
        // The status stays as set above: a 200 with length 0 ends as RESPONSE_ERROR with status
        // 200.
        const std::uint64_t length = response.headers().content_length();
        if (length < 1 || length > maxResponseBytesOf(payload.request().name())) {
            VLN_LOG(logger, HTTP_CHANNEL, LogLevel::WARN) << kInvalidHeader;
            payload.type = Request::RESPONSE_ERROR;
        }
    }
}

void typeAborted(ResponsePayload& payload, const Logger& logger) {
    payload.type = Request::RESPONSE_ABORTED;
    VLN_LOG(logger, HTTP_CHANNEL, LogLevel::INFO) << kRequestCancelled;
}

void typeHttpError(const web::http::http_exception& error, ResponsePayload& payload, const Logger& logger) {
    const std::error_code& code = error.error_code();
    // An abort and an expired exchange can both surface as operation_canceled, and only
    // abortRequested tells them apart. This test must come first, or an abort would be typed as an
    // error and logged as a time-out below.
    if (code == std::errc::operation_canceled && payload.abortRequested) {
        typeAborted(payload, logger);
        return;
    }
    payload.type = Request::RESPONSE_ERROR;
    if (code == std::errc::operation_canceled || code == std::errc::timed_out) {
        VLN_LOG(logger, HTTP_CHANNEL, LogLevel::WARN) << kResponseRequestTimedOut;
        return;
    }
    VLN_LOG(logger, HTTP_CHANNEL, LogLevel::ERROR) << boost::format(kResponseHttpException) % error.what() %
                                                          code.value() % code.category().name() % code.message();
}

void typeFailure(const char* what, ResponsePayload& payload, const Logger& logger) {
    payload.type = Request::RESPONSE_ERROR;
    VLN_LOG(logger, HTTP_CHANNEL, LogLevel::ERROR) << boost::format(kResponseRequestFailed) % what;
}

}  // namespace http
}  // namespace agent
}  // namespace vln
