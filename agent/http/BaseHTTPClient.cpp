/*
 * Configures the two endpoints once, at construction, and then supplies what the HTTP library
 * needs for each single exchange. initConfig() fills configs_ and baseUris_, both indexed by
 * receiver, and sets initialized_ as its last step. For an exchange, buildHttpRequest() makes the
 * message, certificateVerdict() the record of its certificate checks, and makeLibraryClient() a
 * client whose TLS callback joins that record to the shared trust_. The library's password deleter
 * is defined here as well.
 */
#include "agent/http/BaseHTTPClient.h"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include <cpprest/containerstream.h>
#include <cpprest/details/web_utilities.h>
#include <openssl/crypto.h>
#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/http/HttpTrace.h"
#include "agent/http/RequestKinds.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const char* const kAddressFormat = "%1%://%2%:%3%";
const char* const kUserFormat = "orrisant-agent@%1%";
const char* const kHttps = "https";
const char* const kHttp = "http";
const char* const kHeaderContentType = "Content-Type";
const char* const kAccept = "Accept";
// The Accept header of each receiver.
constexpr std::array<const char*, 2> kAcceptList = {kContentTypeProtobuf, kContentTypeJson};

const char* const kInvalidUri = "uri %1% is invalid, exception %2%. http client disabled";
const char* const kInvalidProxyUri = "Proxy uri %1% is invalid, exception %2%. http client disabled";
const char* const kSettingProxy = "Setting HTTP proxy host=%1%, port=%2%";
const char* const kSettingProxyCredentials = "Setting HTTP proxy username/password";
const char* const kProxyMissingUsername = "HTTP proxy credentials are incomplete (missing username)";
const char* const kProxyMissingPassword = "HTTP proxy credentials are incomplete (missing password)";
const char* const kProxyWithoutCredentials = "Using HTTP proxy without credentials";
const char* const kNoProxy = "Not using an HTTP proxy";

std::string address(const std::string& scheme, const utf8::string& host, std::int32_t port) {
    return (boost::format(kAddressFormat) % scheme % host % port).str();
}
}  // namespace

BaseHTTPClient::BaseHTTPClient(const ControllerInfo& controllerInfo, const AnalyticsInfo& analyticsInfo, Logger& logger,
                               std::chrono::microseconds timeout, std::chrono::milliseconds trustReadBound)
    : Loggable(logger),
      lookupTimeout_(timeout),
      timeout_(std::chrono::duration_cast<std::chrono::milliseconds>(timeout)),
      controllerInfo_(controllerInfo),
      analyticsInfo_(analyticsInfo),
      trust_(std::make_shared<trust::ControllerTrust>(controllerInfo.certificateFile.data(),
                                                      controllerInfo.certificateDir.data(), trustReadBound)) {
    initConfig(timeout);
}

void BaseHTTPClient::initConfig(std::chrono::microseconds timeout) {
    const std::string controllerScheme = controllerInfo_.useSsl ? kHttps : kHttp;
    // The first endpoint that fails ends the setup: with a bad controller address the analytics
    // address is not even tried, and initialized_ stays false.
    if (!configureEndpoint(CONTROLLER, controllerScheme, controllerInfo_.host, controllerInfo_.port, timeout) ||
        !configureEndpoint(ANALYTICS, analyticsInfo_.useSsl ? kHttps : kHttp, analyticsInfo_.host, analyticsInfo_.port,
                           timeout)) {
        return;
    }

    web::http::client::http_client_config& controller = configs_[CONTROLLER];
    // For an account named acme the user name becomes orrisant-agent@acme, with the access key as
    // the password.
    controller.set_credentials(web::credentials((boost::format(kUserFormat) % controllerInfo_.account).str(),
                                                controllerInfo_.accessKey.data()));

    if (controllerInfo_.proxy) {
        if (!configureProxy(*controllerInfo_.proxy, controllerScheme)) {
            return;
        }
    } else {
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::INFO) << kNoProxy;
    }
    // Reached only when both base addresses and, if there is one, the proxy address have parsed.
    // Incomplete proxy credentials do not prevent it.
    initialized_ = true;
}

bool BaseHTTPClient::configureEndpoint(int receiver, const std::string& scheme, const utf8::string& host,
                                       std::int32_t port, std::chrono::microseconds timeout) {
    const std::string baseAddress = address(scheme, host, port);
    try {
        // at() throws std::out_of_range for a receiver other than 0 or 1, which the handler below
        // does not catch, as it takes only URI errors.
        baseUris_.at(receiver) = web::uri(baseAddress);
    } catch (const web::uri_exception& e) {
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::WARN) << boost::format(kInvalidUri) % baseAddress % e.what();
        return false;
    }
    configs_.at(receiver).set_timeout(timeout);
    return true;
}

// The proxy address takes the controller's scheme.
bool BaseHTTPClient::configureProxy(const ProxyInfo& proxy, const std::string& scheme) {
    const std::string proxyAddress = address(scheme, proxy.host, proxy.port);
    web::uri proxyUri;
    try {
        proxyUri = web::uri(proxyAddress);
    } catch (const web::uri_exception& e) {
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::WARN) << boost::format(kInvalidProxyUri) % proxyAddress % e.what();
        return false;
    }
    VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::INFO) << boost::format(kSettingProxy) % proxy.host % proxy.port;
    web::web_proxy webProxy(proxyUri);
    const bool hasUser = !proxy.userName.empty();
    const bool hasPassword = !proxy.password.empty();
    // Credentials are set only when both parts are there. With just one of them a WARN names the
    // missing part, and the proxy is still used, without credentials.
    if (hasUser && hasPassword) {
        webProxy.set_credentials(web::credentials(proxy.userName.data(), proxy.password.data()));
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::INFO) << kSettingProxyCredentials;
    } else if (hasPassword) {
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::WARN) << kProxyMissingUsername;
    } else if (hasUser) {
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::WARN) << kProxyMissingPassword;
    } else {
        VLN_LOG(logger(), HTTP_CHANNEL, LogLevel::INFO) << kProxyWithoutCredentials;
    }
    // Only the controller's settings get the proxy, so exchanges with the analytics endpoint do
    // not use it.
    configs_[CONTROLLER].set_proxy(std::move(webProxy));
    return true;
}

web::http::http_request BaseHTTPClient::buildHttpRequest(const Request& request) const {
    web::http::http_request httpRequest(request.method());
    // The path is relative; the library client resolves it against the base URI it was created
    // with.
    httpRequest.set_request_uri(web::uri(request.path()));
    httpRequest.headers().add(kHeaderContentType, request.contentType());
    // The receiver's number is the index, so the order of kAcceptList must follow the numbering of
    // the receivers.
    httpRequest.headers().add(kAccept, kAcceptList.at(request.receiver()));

    // The size must be asked for before the body is written: protobuf kinds compute and cache
    // their nested sizes in this call, and writePostData() relies on them. It also fixes the
    // buffer's length, which writePostData() is not told.
    const std::size_t size = request.postDataSize();
    std::vector<unsigned char> body(size, 0);
    request.writePostData(body.data());
    // The size is passed along because a stream does not reveal its length; with it the library
    // sends a Content-Length instead of a chunked body.
    httpRequest.set_body(Concurrency::streams::bytestream::open_istream(std::move(body)), size);
    return httpRequest;
}

std::string BaseHTTPClient::requestText(const Request& request, const web::http::http_request& httpRequest) const {
    return requestTraceText(request, baseUris_.at(request.receiver()), httpRequest, controllerInfo_.account.data());
}

std::shared_ptr<trust::CertificateVerdict> BaseHTTPClient::certificateVerdict(
    int receiver, const pplx::cancellation_token& cancellation) const {
    // Each call makes a new verdict, so the outcome of one exchange's checks does not mix with
    // another's. The wait for trust gets both the read bound and the exchange's time-out.
    return std::make_shared<trust::CertificateVerdict>(
        receiver == CONTROLLER ? controllerInfo_.host.data() : analyticsInfo_.host.data(), cancellation,
        trust_->readBound(), timeout_);
}

std::unique_ptr<web::http::client::http_client> BaseHTTPClient::makeLibraryClient(
    int receiver, const std::shared_ptr<trust::CertificateVerdict>& verdict,
    const trust::ControllerTrust::ExchangeLog& log) const {
    // A copy, because the callback set below belongs to one exchange, while configs_ is shared by
    // all of them.
    web::http::client::http_client_config config = configs_.at(receiver);
    const bool controller = receiver == CONTROLLER;
    // The callback holds trust and verdict by shared_ptr and does not capture this, so both live
    // as long as the configuration that carries it.
    config.set_ssl_context_callback([trust = trust_, controller, verdict, log](boost::asio::ssl::context& context) {
        // When the controller's trust cannot be configured, the verdict watches the connection in
        // its no-trust mode and the normal watch is skipped. The analytics endpoint takes the
        // default trust instead and goes on to the normal watch.
        if (controller && !trust->configure(context, verdict->trustWait(), log)) {
            verdict->watchWithoutTrust(context);
            return;
        }
        if (!controller) {
            trust->configureDefault(context, verdict->trustWait(), log);
        }
        verdict->watch(context);
    });
    return std::make_unique<web::http::client::http_client>(baseUris_.at(receiver), config);
}

}  // namespace http
}  // namespace agent
}  // namespace vln

// The HTTP library makes a plaintext copy of a password each time it sends the credentials
// configured here (Basic authentication towards the controller and towards the proxy) and
// hands the copy to this deleter. Its own definition on this platform neither wipes nor frees
// the copy, so every exchange leaked a copy of the secret. This definition replaces it in the
// agent's private copy of the library, which is built without the library's own.
void web::details::zero_memory_deleter::operator()(::utility::string_t* data) const {
    // The wipe must come before the delete, and OPENSSL_cleanse is used because a plain memset
    // ahead of a free may be optimized away. For an empty string the first element is still a
    // valid reference and zero bytes are wiped.
    OPENSSL_cleanse(&(*data)[0], data->size());
    delete data;
}
