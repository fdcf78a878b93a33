// End-user monitoring cookies and analytics records of an application, through the C interface,
// against the controller stand-in (reached through a proxy that asks for credentials) and an
// analytics stand-in on a port of its own.

#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/sdk/AnalyticsWholeAgentFixture.h"
#include "tests/support/TinyProxy.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;
using std::chrono::seconds;

class EumAnalyticsWholeAgentTest : public AnalyticsWholeAgentTest {
protected:
    void SetUp() override {
        AnalyticsWholeAgentTest::SetUp();
        vln_config_set_controller_http_proxy_host(config_, proxy_.host().c_str());
        vln_config_set_controller_http_proxy_port(config_, proxy_.port());
        vln_config_set_controller_http_proxy_username(config_, "proxy-user");
        vln_config_set_controller_http_proxy_password(config_, "proxy-secret");
        ASSERT_NO_FATAL_FAILURE(startWithAnalytics());
    }

    // A request of the known transaction that began here and took that long.
    static void runCheckout(std::int64_t timeTakenMillis) {
        vln_bt_handle bt = vln_bt_begin("Checkout", nullptr);
        ASSERT_NE(bt, nullptr);
        vln_bt_override_time_ms(bt, timeTakenMillis);
        vln_bt_end(bt);
    }

    // A request of the known transaction whose record carries a note of that many bytes.
    static void runCheckoutWithNote(std::size_t noteBytes) {
        vln_bt_handle bt = vln_bt_begin("Checkout", nullptr);
        ASSERT_NE(bt, nullptr);
        vln_bt_add_user_data(bt, "note", std::string(noteBytes, 'x').c_str());
        vln_bt_override_time_ms(bt, 10);
        vln_bt_end(bt);
    }

    // A running request of the known transaction that is snapshotting and has an error.
    static vln_bt_handle snapshottingCheckoutWithError() {
        vln_bt_handle bt = vln_bt_begin("Checkout", nullptr);
        EXPECT_NE(bt, nullptr);
        EXPECT_EQ(vln_bt_enable_snapshot(bt), 1);
        vln_bt_add_error(bt, VLN_LEVEL_ERROR, "payment declined", 1);
        return bt;
    }

    std::vector<RecordedRequest> analyticsUploads() const { return analytics_.requests(); }

    TinyProxy proxy_{ProxyCredentials{"proxy-user", "proxy-secret"}};
};

TEST_F(EumAnalyticsWholeAgentTest, CookieCarriesTheFieldsInOrderWithLongOrShortNamesAndCurrentExpiry) {
    // This minute's requests average 1234567.4 ms.
    for (const std::int64_t millis : {1234567, 1234567, 1234567, 1234567, 1234569}) {
        ASSERT_NO_FATAL_FAILURE(runCheckout(millis));
    }

    vln_bt_handle longNames = snapshottingCheckoutWithError();
    const char* first = vln_eum_get_cookie(longNames, 0, 0, "seventeen bytes!!", nullptr);
    ASSERT_NE(first, nullptr);
    const std::string longText = first;
    const std::string guidField = "|clientRequestGUID:";
    const std::size_t guidAt = longText.find(guidField);
    const std::size_t guidEnd = longText.find("|btERT:");
    ASSERT_NE(guidAt, std::string::npos);
    ASSERT_NE(guidEnd, std::string::npos);
    const std::string guid = longText.substr(guidAt + guidField.size(), guidEnd - guidAt - guidField.size());
    ASSERT_GT(guid.size(), 1u);
    ASSERT_EQ(guid.back(), '1');
    const std::string prefix = guid.substr(0, guid.size() - 1);
    EXPECT_EQ(longText, "VLRUM_BTa=R:17|btId:7|clientRequestGUID:" + prefix +
                            "1|btERT:1.23457e+06|serverSnapshotType:f|hasEntryPointErrors:e|globalAccountName:" +
                            kEumAccountName + ";Path=/;Expires=Sun, 13-Sep-2020 12:27:10 GMT");

    vln_bt_handle shortNames = snapshottingCheckoutWithError();
    const char* second = vln_eum_get_cookie(shortNames, 1, 1, "", "/shop");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(second), "VLRUM_BTa=R:0|i:7|g:" + prefix + "2|e:1.23457e+06|s:f|h:e|n:" + kEumAccountName +
                                       ";Path=/shop;Expires=Sun, 13-Sep-2020 12:27:10 GMT;Secure");

    // A minute on the cookie expires a minute later; the fields stay those of the first call
    // and the text handed out before is left as it was.
    ASSERT_TRUE(passTo(seconds(60)));
    const char* later = vln_eum_get_cookie(longNames, 1, 1, "", "/other");
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(std::string(later),
              longText.substr(0, longText.find(";Expires=")) + ";Expires=Sun, 13-Sep-2020 12:28:10 GMT");
    EXPECT_EQ(std::string(first), longText);
    vln_bt_end(longNames);
    vln_bt_end(shortNames);

    // No cookie for a transaction the controller has not given an id, nor for one that a
    // calling tier began.
    vln_bt_handle unregistered = vln_bt_begin("Refund", nullptr);
    ASSERT_NE(unregistered, nullptr);
    EXPECT_EQ(vln_eum_get_cookie(unregistered, 0, 0, nullptr, nullptr), nullptr);
    vln_bt_end(unregistered);
    vln_bt_handle continuing = vln_bt_begin("Checkout", "appId=11*btid=7*guid=g1");
    ASSERT_NE(continuing, nullptr);
    EXPECT_EQ(vln_eum_get_cookie(continuing, 0, 0, nullptr, nullptr), nullptr);
    vln_bt_end(continuing);
}

TEST_F(EumAnalyticsWholeAgentTest, RecordsGoEveryThirtySecondsToTheAnalyticsEndpointWithoutCredentialsOrProxy) {
    vln_bt_handle first = vln_bt_begin("Checkout", nullptr);
    ASSERT_NE(first, nullptr);
    vln_bt_add_error(first, VLN_LEVEL_ERROR, "payment declined", 1);
    vln_bt_add_user_data(first, "note", "undefined");
    vln_bt_add_user_data(first, "channel", "web");
    vln_bt_override_time_ms(first, 25);
    vln_bt_end(first);
    ASSERT_NO_FATAL_FAILURE(runCheckout(40));

    ASSERT_TRUE(passTo(seconds(29)));
    EXPECT_EQ(analytics_.requestCount(), 0u);
    ASSERT_TRUE(passTo(seconds(31)));
    ASSERT_EQ(analytics_.requestCount(), 1u);
    const RecordedRequest upload = analyticsUploads().at(0);
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.target, kAnalyticsPath);
    EXPECT_EQ(upload.header("Accept").value_or(""), "application/json");
    EXPECT_EQ(upload.header("Content-Type").value_or(""), "application/json");
    EXPECT_FALSE(upload.header("Authorization").has_value());
    EXPECT_FALSE(upload.header("Proxy-Authorization").has_value());
    // The controller's exchanges went through the proxy, which names itself in them; the
    // analytics upload did not.
    for (const RecordedRequest& request : standIn_.requests()) {
        EXPECT_NE(request.header("Via").value_or("").find("tinyproxy"), std::string::npos) << request.path();
    }
    EXPECT_FALSE(upload.header("Via").has_value());

    // [r1, r2]: each record a styled JSON object ending in a line break, joined by ", ".
    ASSERT_EQ(upload.body.front(), '[');
    ASSERT_EQ(upload.body.back(), ']');
    EXPECT_NE(upload.body.find("}\n, {"), std::string::npos);
    const Json::Value records = parseJson(upload.body);
    ASSERT_TRUE(records.isArray());
    ASSERT_EQ(records.size(), 2u);
    for (const Json::Value& record : records) {
        EXPECT_EQ(record.getMemberNames(),
                  (std::vector<std::string>{"application", "applicationId", "eventTimestamp", "requestGUID", "segments",
                                            "transactionId", "transactionName"}));
        EXPECT_EQ(record["application"], "shop");
        EXPECT_EQ(record["applicationId"], "11");
        EXPECT_EQ(record["eventTimestamp"], "2020-09-13T12:26:40.030000Z");
        EXPECT_TRUE(record["requestGUID"].isString());
        EXPECT_EQ(record["transactionId"].asUInt(), 7u);
        EXPECT_EQ(record["transactionName"], "Checkout");
        ASSERT_EQ(record["segments"].size(), 1u);
        const Json::Value& segment = record["segments"][0];
        EXPECT_EQ(segment["segmentTimestamp"], "2020-09-13T12:26:40.030000Z");
        EXPECT_EQ(segment["tier"], "web");
        EXPECT_EQ(segment["tierId"], "22");
        EXPECT_EQ(segment["node"], "web-1");
        EXPECT_EQ(segment["nodeId"], "33");
        EXPECT_EQ(segment["entryPoint"], true);
        // No cookie was asked for and no URL set: empty texts are null.
        EXPECT_TRUE(segment["clientRequestGUID"].isNull());
        EXPECT_TRUE(segment["httpData"]["url"].isNull());
        EXPECT_TRUE(segment["httpData"]["principal"].isNull());
        EXPECT_TRUE(segment["httpData"]["sessionId"].isNull());
    }
    const Json::Value& r1 = records[0]["segments"][0];
    const Json::Value& r2 = records[1]["segments"][0];
    EXPECT_NE(records[0]["requestGUID"], records[1]["requestGUID"]);
    EXPECT_EQ(r1["requestExperience"], "ERROR");
    EXPECT_EQ(r1["transactionTime"].asUInt(), 25u);
    ASSERT_EQ(r1["errorList"].size(), 1u);
    EXPECT_EQ(r1["errorList"][0]["errorType"], "THROWABLE");
    EXPECT_TRUE(r1["userData"]["note"].isNull());
    EXPECT_EQ(r1["userData"]["channel"], "web");
    EXPECT_EQ(r2["requestExperience"], "NORMAL");
    EXPECT_EQ(r2["transactionTime"].asUInt(), 40u);
    EXPECT_FALSE(r2.isMember("errorList"));
    EXPECT_FALSE(r2.isMember("userData"));

    // Thirty seconds on, the next upload carries what ended in between.
    ASSERT_NO_FATAL_FAILURE(runCheckout(10));
    ASSERT_TRUE(passTo(seconds(59)));
    EXPECT_EQ(analytics_.requestCount(), 1u);
    ASSERT_TRUE(passTo(seconds(61)));
    ASSERT_EQ(analytics_.requestCount(), 2u);
    EXPECT_EQ(parseJson(analyticsUploads().at(1).body).size(), 1u);
}

TEST_F(EumAnalyticsWholeAgentTest, RecordsBeyondTheLimitsAreDroppedWithTheirLines) {
    // The records differ in their notes only: one upload tells the bytes of the rest.
    constexpr std::size_t kProbe = 100;
    ASSERT_NO_FATAL_FAILURE(runCheckoutWithNote(kProbe));
    ASSERT_TRUE(passTo(seconds(31)));
    ASSERT_EQ(analytics_.requestCount(), 1u);
    const std::size_t fixedBytes = analyticsUploads().at(0).body.size() - 2 - kProbe;
    const auto recordOf = [fixedBytes](std::size_t bytes) { return runCheckoutWithNote(bytes - fixedBytes); };

    // A record of the segment limit is kept and one a byte longer dropped; ten kept records
    // leave room in the message for one of 24554 bytes but not of 24555
    // (2 + 10 * 102400 + 24554 + 2 * 10 = 1048576).
    ASSERT_NO_FATAL_FAILURE(recordOf(102401));
    for (int record = 0; record < 10; ++record) {
        ASSERT_NO_FATAL_FAILURE(recordOf(102400));
    }
    ASSERT_NO_FATAL_FAILURE(recordOf(24555));
    ASSERT_NO_FATAL_FAILURE(recordOf(24554));
    ASSERT_TRUE(passTo(seconds(61)));
    ASSERT_EQ(analytics_.requestCount(), 2u);
    EXPECT_EQ(agentLog_->count("Analytics transaction segment is dropped. Maximum segment size has exceeded the limit "
                               "102400 bytes."),
              1u);
    EXPECT_EQ(agentLog_->count("Analytics transaction segment is dropped. Maximum message size has exceeded the limit "
                               "1048576 bytes."),
              1u);
    const std::string full = analyticsUploads().at(1).body;
    EXPECT_EQ(full.size(), 1048576u);
    EXPECT_EQ(parseJson(full).size(), 11u);

    // Sixteen records at most until the next upload.
    for (int record = 0; record < 17; ++record) {
        ASSERT_NO_FATAL_FAILURE(runCheckoutWithNote(1));
    }
    ASSERT_TRUE(passTo(seconds(91)));
    ASSERT_EQ(analytics_.requestCount(), 3u);
    EXPECT_EQ(agentLog_->count(
                  "Analytics transaction segment is dropped. Maximum segments per request has exceeded the limit 16."),
              1u);
    EXPECT_EQ(parseJson(analyticsUploads().at(2).body).size(), 16u);
}

TEST_F(EumAnalyticsWholeAgentTest, FailedUploadsAreLoggedAndNeverBackOffTheControllerSession) {
    analytics_.respond(kAnalyticsPath, StandInResponse::withStatus(503));
    const std::size_t before = standIn_.requestCount();
    // More failures than the controller's own failures need to start the back-off.
    constexpr int kFailures = 7;
    for (int upload = 0; upload < kFailures; ++upload) {
        ASSERT_NO_FATAL_FAILURE(runCheckout(10));
        ASSERT_TRUE(passTo(seconds(30 * upload + 31)));
    }
    EXPECT_EQ(analytics_.requestCount(), static_cast<std::size_t>(kFailures));
    EXPECT_EQ(agentLog_->count("Analytics data request error. Http status=503"), static_cast<std::size_t>(kFailures));
    EXPECT_FALSE(agentLog_->contains("Connection back off limitation in effect"));
    // The controller is polled every minute all along.
    const std::string kinds = kindsFrom(before);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'C'), 3);
}

}  // namespace
}  // namespace vln
