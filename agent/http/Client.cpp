#include "agent/http/Client.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include <pplx/pplxtasks.h>

#include "agent/core/LoggerAdapter.h"
#include "agent/http/BoundedBodyBuffer.h"
#include "agent/http/ExchangeLink.h"
#include "agent/http/HttpTrace.h"
#include "agent/http/NativePendingRequest.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/ResponseTyping.h"
#include "agent/trust/ControllerTrust.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const char* const kClientNotInitialized = "Not sending out request, http client not initialized correctly";
const char* const kClientInvalidClientArguments = "Invalid args passed while creating asynchronous HTTP client: ";
const char* const kUnknownFailure = "unknown exception";
const char* const kDeliveryFailed = "delivering the response failed: ";

using web::http::http_response;

// A failed task that nobody looked at ends the process: the outcome of a step nobody wants is
// still observed.
void ignoreOutcome(const pplx::task<http_response>& step) {
    step.then([](pplx::task<http_response> ignored) {
        try {
            ignored.wait();
        } catch (...) {
        }
    });
}

// First step, once the response has arrived: type it and, when it is accepted, collect its
// body. The body of a refused response is not wanted, but its outcome is still observed.
pplx::task<void> readResponse(const http_response& response, const std::shared_ptr<ResponsePayload>& payload,
                              const std::shared_ptr<BoundedBodyBuffer>& body, const Logger& logger) {
    typeResponse(response, *payload, logger);
    VLN_LOG(logger, HTTP_CHANNEL, LogLevel::TRACE) << responseTraceText(payload->request().name(), response);
    pplx::task<http_response> content = response.content_ready();
    if (payload->type == Request::RESPONSE_ERROR) {
        ignoreOutcome(content);
        return pplx::task_from_result();
    }
    return content.then([payload, body](http_response) { payload->body = std::move(body->body()); });
}

// Types a failure of an exchange nobody asked to stop.
void typeFailureOf(std::exception_ptr failure, ResponsePayload& payload, const Logger& logger) {
    try {
        std::rethrow_exception(failure);
    } catch (const web::http::http_exception& e) {
        typeHttpError(e, payload, logger);
    } catch (const std::exception& e) {
        typeFailure(e.what(), payload, logger);
    } catch (...) {
        typeFailure(kUnknownFailure, payload, logger);
    }
}

// Types any failure of the steps before.
void typeOutcome(const pplx::task<void>& exchange, ResponsePayload& payload, const Logger& logger) {
    try {
        exchange.get();
    } catch (...) {
        // Whatever ended an exchange asked to stop (the cancel, the body's refusal of its next
        // piece, the transport's time-out) ends it as aborted.
        if (payload.abortRequested) {
            typeAborted(payload, logger);
            return;
        }
        typeFailureOf(std::current_exception(), payload, logger);
    }
}

void logDeliveryFailure(const Logger& logger, const char* what) {
    try {
        VLN_LOG(logger, HTTP_CHANNEL, LogLevel::ERROR) << kDeliveryFailed << what;
    } catch (...) {
        // Nothing is left to tell; the exchange is over either way.
    }
}

// Final step, whatever happened before: type any failure and deliver the outcome. Nothing may
// escape from here: the exchange would end without a delivery, and a failed task that nobody
// waits for ends the process.
void deliver(const pplx::task<void>& exchange, const std::shared_ptr<ResponsePayload>& payload,
             const trust::CertificateVerdict& verdict, const Logger& logger, const ResponseDelegate& delegate) {
    payload->completionStarted = true;
    try {
        typeOutcome(exchange, *payload, logger);
        verdict.logRefusal(logger);
    } catch (...) {
        // Only its log line failed: a failure is typed before it is logged.
    }
    try {
        delegate.responseReceived(payload);
    } catch (const std::exception& e) {
        logDeliveryFailure(logger, e.what());
    } catch (...) {
        logDeliveryFailure(logger, kUnknownFailure);
    }
}
}  // namespace

Client::Client(const ResponseDelegate& responseDelegate, const ControllerInfo& controllerInfo,
               const AnalyticsInfo& analyticsInfo, Logger& logger, std::chrono::microseconds timeout,
               std::chrono::milliseconds waitBound, std::chrono::milliseconds trustReadBound)
    : BaseHTTPClient(controllerInfo, analyticsInfo, logger, timeout, trustReadBound),
      responseDelegate_(responseDelegate),
      waitBound_(waitBound) {}

std::unique_ptr<PendingRequest> Client::sendRequest(const std::shared_ptr<const Request>& request) const {
    if (!initialized()) {
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::WARN) << kClientNotInitialized;
        return nullptr;
    }
    web::http::http_request httpRequest = buildHttpRequest(*request);
    VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::TRACE) << requestText(*request, httpRequest);

    pplx::cancellation_token_source cancellation;
    const std::shared_ptr<trust::CertificateVerdict> verdict =
        certificateVerdict(request->receiver(), cancellation.get_token());
    auto link = std::make_shared<ExchangeLink>(request->name(), logger(), responseDelegate_);
    std::shared_ptr<web::http::client::http_client> libraryClient;
    try {
        libraryClient =
            makeLibraryClient(request->receiver(), verdict,
                              [link](const trust::ControllerTrust::LogStep& step) { link->withLogger(step); });
    } catch (const std::invalid_argument& e) {
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::WARN) << kClientInvalidClientArguments << e.what();
        return nullptr;
    }

    auto payload = std::make_shared<ResponsePayload>(request);
    auto body = std::make_shared<BoundedBodyBuffer>(maxResponseBytesOf(request->name()), kSmallResponseBytes);
    httpRequest.set_response_stream(Concurrency::streams::streambuf<std::uint8_t>(body).create_ostream());

    // The HTTP library sets the connection up in the call that starts the exchange: on a worker,
    // never on this thread. Neither step takes the cancellation token: cancelling stops only the
    // network operations, which then fail, so the final step always runs. Both reach the logger
    // and the delegate only through the link, which an abandoned exchange no longer passes.
    pplx::create_task([libraryClient, httpRequest, token = cancellation.get_token()] {
        return libraryClient->request(httpRequest, token);
    })
        .then([payload, body, link](http_response response) {
            payload->bodyStarted = true;
            pplx::task<void> read = pplx::task_from_result();
            if (!link->withLogger([&](const Logger& log) { read = readResponse(response, payload, body, log); })) {
                ignoreOutcome(response.content_ready());
            }
            return read;
        })
        .then([payload, verdict, link](pplx::task<void> exchange) {
            link->end([&](const Logger& log, const ResponseDelegate& delegate) {
                deliver(exchange, payload, *verdict, log, delegate);
            });
        });
    auto exchange = std::make_shared<NativePendingRequest>(std::move(payload), body, std::move(cancellation),
                                                           std::move(link), waitBound_);
    {
        std::lock_guard<std::mutex> guard(exchangesMutex_);
        exchanges_.erase(std::remove_if(exchanges_.begin(), exchanges_.end(),
                                        [](const auto& running) { return running->finished(); }),
                         exchanges_.end());
        exchanges_.push_back(exchange);
    }
    return std::make_unique<NativePendingRequest>(*exchange);
}

void Client::abortAllExchanges() const {
    std::vector<std::shared_ptr<NativePendingRequest>> running;
    {
        std::lock_guard<std::mutex> guard(exchangesMutex_);
        running.swap(exchanges_);
    }
    for (const auto& exchange : running) {
        exchange->doAbort();
    }
    for (const auto& exchange : running) {
        exchange->doWait();
    }
}

}  // namespace http
}  // namespace agent
}  // namespace vln
