// The controller through a real HTTP proxy on loopback (tinyproxy), with and without Basic
// proxy credentials; the analytics endpoint never goes through it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/http/Client.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TinyProxy.h"

namespace vln {
namespace test {
namespace {

using agent::http::Client;
using agent::http::Request;

class ClientProxy : public ::testing::Test {
protected:
    std::unique_ptr<Client> makeClient(const ControllerStandIn& standIn, const TinyProxy& proxy,
                                       const std::string& user, const std::string& password,
                                       const std::string& certificateFile = {}) {
        agent::ControllerInfo info = controllerAt(standIn);
        info.certificateFile = certificateFile;
        info.proxy = std::make_shared<agent::ProxyInfo>();
        info.proxy->host = proxy.host();
        info.proxy->port = proxy.port();
        info.proxy->userName = user;
        info.proxy->password = password;
        return std::make_unique<Client>(delegate, info, analyticsAt(analytics), logger);
    }

    std::string proxyLine(const TinyProxy& proxy) const {
        // The address is written out here while the client is given proxy.host(), so the two must
        // agree.
        return "Setting HTTP proxy host=127.0.0.1, port=" + std::to_string(proxy.port());
    }

    CapturingLogger logger;
    CompletingDelegate delegate;
    ControllerStandIn controller;
    ControllerStandIn analytics;
};

TEST_F(ClientProxy, ReachesTheControllerThroughAProxyWithoutCredentials) {
    TinyProxy proxy;
    controller.respond(kMetricDataPath, StandInResponse::ok("proxied"));
    auto client = makeClient(controller, proxy, "", "");

    const Outcome outcome = exchangeOnce(*client, metricDataRequest());

    EXPECT_EQ(outcome.type, Request::RESPONSE_RECEIVED);
    EXPECT_EQ(outcome.body, "proxied");
    ASSERT_EQ(controller.requestCount(), 1u);
    // The controller's own credentials arrive unchanged through the proxy; they are separate from
    // any the proxy asks for.
    EXPECT_EQ(controller.requests().at(0).basicCredentials(), std::string("orrisant-agent@ACCT:") + kAccessKey);
    // The outcome would look the same over a direct connection; the proxy's log is what shows that
    // the request took this way.
    EXPECT_NE(proxy.log().find(kMetricDataPath), std::string::npos);
    EXPECT_EQ(logger.count(proxyLine(proxy)), 1u);
    EXPECT_EQ(logger.count("Using HTTP proxy without credentials"), 1u);
}

TEST_F(ClientProxy, AuthenticatesToAProxyWithoutLoggingThePassword) {
    TinyProxy proxy({"agent", "pr0xy-pass"});
    controller.respond(kMetricDataPath, StandInResponse::ok("proxied"));
    auto client = makeClient(controller, proxy, "agent", "pr0xy-pass");

    const Outcome outcome = exchangeOnce(*client, metricDataRequest());

    EXPECT_EQ(outcome.type, Request::RESPONSE_RECEIVED);
    EXPECT_EQ(controller.requestCount(), 1u);
    EXPECT_EQ(logger.count(proxyLine(proxy)), 1u);
    EXPECT_EQ(logger.count("Setting HTTP proxy username/password"), 1u);
    // Looks through every captured message, not just those about the proxy, so a request trace
    // holding the password would fail too.
    for (const auto& message : logger.messages()) {
        EXPECT_EQ(message.find("pr0xy-pass"), std::string::npos) << message;
    }
}

// Half of a credential pair is not sent at all, so a proxy that demands credentials refuses.
TEST_F(ClientProxy, IncompleteCredentialsAreNotUsed) {
    TinyProxy proxy({"agent", "pr0xy-pass"});
    struct Case {
        const char* user;
        const char* password;
        const char* warning;
    } const cases[] = {
        {"agent", "", "HTTP proxy credentials are incomplete (missing password)"},
        {"", "pr0xy-pass", "HTTP proxy credentials are incomplete (missing username)"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.warning);
        // Each row builds its own client, and the warning must be counted for that client alone.
        logger.clear();
        auto client = makeClient(controller, proxy, testCase.user, testCase.password);

        const Outcome outcome = exchangeOnce(*client, metricDataRequest());

        EXPECT_EQ(logger.count(testCase.warning), 1u);
        EXPECT_EQ(outcome.type, Request::RESPONSE_ERROR);
        // 407 is the proxy's own demand for authentication, so the request got as far as the proxy
        // and no further.
        EXPECT_EQ(outcome.status, 407);
    }
    // Checked after both rows: neither request was passed on to the controller.
    EXPECT_EQ(controller.requestCount(), 0u);
}

TEST_F(ClientProxy, TunnelsHttpsThroughAnAuthenticatingProxy) {
    TestCertificates certificates;
    ControllerStandIn secureController{certificates.server()};
    secureController.respond(kMetricDataPath, StandInResponse::ok("tunnelled"));
    TinyProxy proxy({"agent", "pr0xy-pass"});
    auto client = makeClient(secureController, proxy, "agent", "pr0xy-pass", certificates.caFile());

    const Outcome outcome = exchangeOnce(*client, metricDataRequest());

    EXPECT_EQ(outcome.type, Request::RESPONSE_RECEIVED);
    EXPECT_EQ(outcome.body, "tunnelled");
    EXPECT_EQ(secureController.requestCount(), 1u);
    // Inside the tunnel the path is encrypted, so the proxy's log is searched for the CONNECT
    // request instead of the path.
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
}

TEST_F(ClientProxy, TheAnalyticsEndpointIsReachedDirectly) {
    TinyProxy proxy;
    analytics.respond(kAnalyticsPath, StandInResponse::ok("{}"));
    auto client = makeClient(controller, proxy, "", "");

    const Outcome outcome = exchangeOnce(
        *client, std::make_shared<RecordingRequest>("Analytics data", 1, kAnalyticsPath, "[]", "application/json"));

    EXPECT_EQ(outcome.type, Request::RESPONSE_RECEIVED);
    EXPECT_EQ(analytics.requestCount(), 1u);
    // The counterpart of the path check for the controller: had the request gone through the
    // proxy, its log would name this path.
    EXPECT_EQ(proxy.log().find(kAnalyticsPath), std::string::npos);
}

TEST_F(ClientProxy, WithoutAProxyTheClientSaysSo) {
    // Built directly, because makeClient always sets a proxy.
    Client client(delegate, controllerAt(controller), analyticsAt(analytics), logger);

    EXPECT_EQ(logger.count("Not using an HTTP proxy"), 1u);
    EXPECT_FALSE(logger.contains("Setting HTTP proxy"));
}

TEST_F(ClientProxy, AnInvalidProxyAddressDisablesTheClient) {
    agent::ControllerInfo info = controllerAt(controller);
    info.proxy = std::make_shared<agent::ProxyInfo>();
    // A space is not allowed in a URI's host. Building the client does not throw for it; the
    // failure shows in the log and in sendRequest, which returns null, so a caller must check the
    // handle before using it.
    info.proxy->host = "bad host";
    info.proxy->port = 3128;
    Client client(delegate, info, analyticsAt(analytics), logger);

    EXPECT_EQ(client.sendRequest(metricDataRequest()), nullptr);
    EXPECT_TRUE(logger.contains("Proxy uri http://bad host:3128 is invalid, exception "));
    // The controller's address is valid, yet nothing is sent to it directly when the proxy's
    // address is not.
    EXPECT_EQ(controller.requestCount(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace vln
