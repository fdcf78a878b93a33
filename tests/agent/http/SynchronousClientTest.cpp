// The blocking transport against the controller stand-in: the exchange is over when the call
// returns, its outcome is only logged, and the request never hears of it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/http/SynchronousClient.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace test {
namespace {

using agent::http::SynchronousClient;
using namespace std::chrono_literals;

// Counts the lines that have both the text and the level. Used next to the logger's own count,
// which takes no level: if both give 1, the single matching line was logged at the expected level.
std::size_t linesAt(const CapturingLogger& logger, const std::string& text, agent::LogLevel level) {
    std::size_t count = 0;
    for (const CapturingLogger::Line& line : logger.lines()) {
        // The && binds tighter than the conditional, so a line adds 1 only when level and text
        // both match.
        count += line.level == level && line.message.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

struct SynchronousCase {
    const char* name;
    StandInResponse answer;
    agent::LogLevel level;
    std::string line;
    // Only the late answer may meet the client's timeout: the others get one no loaded machine
    // reaches, so that they show the exchange's own outcome.
    std::chrono::milliseconds timeout;
};

TEST(SynchronousClientTest, ReturnsWithTheExchangeOverAndOnlyLogsItsOutcome) {
    // The late answer comes after 5s against a timeout of 200ms, so the client gives up first. The
    // large body is 1 << 20 bytes, 1 MiB, sent in chunks, and must count as a success although
    // nobody reads it.
    const SynchronousCase cases[] = {
        {"accepted", StandInResponse::ok("answer"), agent::LogLevel::DEBUG, "synchronous request succeeded", 60s},
        {"refused", StandInResponse::withStatus(503, "busy"), agent::LogLevel::WARN, "synchronous request failed", 60s},
        {"a large body nobody reads", StandInResponse::ok(std::string(1 << 20, 'x')).chunked(), agent::LogLevel::DEBUG,
         "synchronous request succeeded", 60s},
        {"late", StandInResponse::ok("late").after(5s), agent::LogLevel::DEBUG, "synchronous request timed out", 200ms},
        {"no answer", StandInResponse::dropConnection(), agent::LogLevel::WARN,
         "synchronous request had HTTP exception: ", 60s},
    };
    for (const SynchronousCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CapturingLogger logger;
        ControllerStandIn controller;
        controller.respond(kMetricDataPath, testCase.answer);
        const SynchronousClient client(controllerAt(controller), analyticsAt(controller), logger, testCase.timeout);
        auto request = metricDataRequest("abc");

        std::unique_ptr<agent::http::PendingRequest> pending = client.sendRequest(request);

        // Even a refused, late or dropped exchange yields a handle; null is what the disabled
        // client in the next test returns.
        ASSERT_NE(pending, nullptr);
        ASSERT_EQ(controller.requestCount(), 1u) << "the request went out before the call returned";
        EXPECT_EQ(controller.requests().at(0).body, "abc");
        EXPECT_EQ(controller.requests().at(0).basicCredentials(), std::string("orrisant-agent@ACCT:") + kAccessKey);
        EXPECT_EQ(logger.count(testCase.line), 1u);
        EXPECT_EQ(linesAt(logger, testCase.line, testCase.level), 1u);
        // The exchange is already over, so abort and wait must both return without reaching the
        // request, whose outcomes are checked right after.
        pending->doAbort();
        pending->doWait();
        EXPECT_TRUE(request->outcomes().empty()) << "the request's completion never runs";
    }
}

// The space makes the analytics host invalid while the controller's address stays good. One bad
// address is enough to disable the client, even for a metric data request.
TEST(SynchronousClientTest, ADisabledClientSendsNothing) {
    CapturingLogger logger;
    ControllerStandIn controller;
    agent::AnalyticsInfo badAnalytics = analyticsAt(controller);
    badAnalytics.host = "bad host";
    const SynchronousClient client(controllerAt(controller), badAnalytics, logger);

    // Null tells the caller that nothing was started, so there is no handle to wait for or abort.
    EXPECT_EQ(client.sendRequest(metricDataRequest()), nullptr);

    EXPECT_TRUE(logger.contains("Not sending out request, http client not initialized correctly"));
    EXPECT_EQ(controller.requestCount(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace vln
