#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include <cpprest/http_client.h>

#include "agent/core/HTTPDelegate.h"
#include "agent/core/Loggable.h"
#include "agent/http/WorkerPool.h"
#include "agent/resolver/NameLookups.h"
#include "agent/trust/CertificateVerdict.h"
#include "agent/trust/ControllerTrust.h"

namespace vln {
namespace agent {
namespace http {

// The per-endpoint settings of the transport, fixed at construction: base addresses and
// time-out of the controller and of the analytics endpoint, and, for the controller only,
// Basic authentication, the proxy and the TLS trust. A bad setting leaves the client
// disabled for its whole life instead of failing construction.
class BaseHTTPClient : public HTTPDelegate, private Loggable {
public:
    BaseHTTPClient(const BaseHTTPClient&) = delete;
    BaseHTTPClient& operator=(const BaseHTTPClient&) = delete;

    const ControllerInfo& controllerInfo() const override { return controllerInfo_; }
    const AnalyticsInfo& analyticsInfo() const override { return analyticsInfo_; }

protected:
    // Takes the client's share of the HTTP worker pool, then configures both endpoints.
    BaseHTTPClient(const ControllerInfo& controllerInfo, const AnalyticsInfo& analyticsInfo, Logger& logger,
                   std::chrono::microseconds timeout, std::chrono::milliseconds trustReadBound);

    using Loggable::logger;
    bool initialized() const { return initialized_; }

    // Method, path, Content-Type, Accept and the body of the request.
    web::http::http_request buildHttpRequest(const Request& request) const;
    // The TRACE text of a request built by buildHttpRequest().
    std::string requestText(const Request& request, const web::http::http_request& httpRequest) const;
    // Where one exchange with the receiver's endpoint records why a certificate was refused.
    std::shared_ptr<trust::CertificateVerdict> certificateVerdict(int receiver,
                                                                  const pplx::cancellation_token& cancellation) const;
    // A client of the HTTP library for one exchange with the receiver's endpoint, recording the
    // outcome of its certificate checks in the verdict, which it keeps alive. Its connection's
    // trust is taken when the library sets the connection up, on the thread that starts the
    // exchange, waiting as the verdict's TrustWait allows; log writes the exchange's lines about
    // it. Throws std::invalid_argument when the library refuses the settings.
    std::unique_ptr<web::http::client::http_client> makeLibraryClient(
        int receiver, const std::shared_ptr<trust::CertificateVerdict>& verdict,
        const trust::ControllerTrust::ExchangeLog& log) const;

private:
    void initConfig(std::chrono::microseconds timeout);
    // False (the client stays disabled) when the address is not a valid URI.
    bool configureEndpoint(int receiver, const std::string& scheme, const utf8::string& host, std::int32_t port,
                           std::chrono::microseconds timeout);
    bool configureProxy(const ProxyInfo& proxy, const std::string& scheme);

    const WorkerPoolLease workerLease_;
    // Bounds every lookup of the host names by this client's exchanges' time-out.
    const resolver::LookupTimeoutLease lookupTimeout_;
    // How long an exchange may take: what it may wait for a trust read that parses.
    const std::chrono::milliseconds timeout_;
    std::array<web::http::client::http_client_config, 2> configs_;
    std::array<web::uri, 2> baseUris_;
    const ControllerInfo controllerInfo_;
    const AnalyticsInfo analyticsInfo_;
    // Shared with the TLS callback that every exchange carries.
    const std::shared_ptr<const trust::ControllerTrust> trust_;
    bool initialized_ = false;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
