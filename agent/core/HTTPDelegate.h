#pragma once

#include <cstdint>
#include <memory>

#include "agent/core/Request.h"
#include "agent/core/Utf8String.h"

namespace vln {
namespace agent {

struct ProxyInfo {
    utf8::string host;
    std::int32_t port = 0;
    utf8::string userName;
    utf8::string password;
};

// How to reach the controller.
struct ControllerInfo {
    utf8::string host;
    std::int32_t port = 0;
    bool useSsl = false;
    utf8::string account;
    utf8::string accessKey;
    // PEM file of trusted certificates; empty when not configured.
    utf8::string certificateFile;
    // Directory of trusted certificates in OpenSSL's hashed layout; empty when not configured.
    utf8::string certificateDir;
    // Null when no proxy is configured.
    std::shared_ptr<ProxyInfo> proxy;
};

// How to reach the analytics endpoint.
struct AnalyticsInfo {
    utf8::string host;
    std::int32_t port = 0;
    bool useSsl = false;
    bool enabled = false;
};

// The agent core's only way to the network.
class HTTPDelegate {
public:
    // Starts the exchange of a request, which it keeps alive until the outcome has been
    // delivered. Returns the handle of the exchange, or null when nothing was sent.
    virtual std::unique_ptr<http::PendingRequest> sendRequest(
        const std::shared_ptr<http::Request const>& request) const = 0;
    virtual const ControllerInfo& controllerInfo() const = 0;
    virtual const AnalyticsInfo& analyticsInfo() const = 0;
    virtual ~HTTPDelegate() = default;
};

}  // namespace agent
}  // namespace vln
