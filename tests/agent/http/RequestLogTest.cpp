#include <gtest/gtest.h>

#include "AppAgentEventData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "agent/http/RequestLog.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace {

// Request and response bodies go to the log at TRACE; the node's account key authorises its
// uploads and must not go with them.
TEST(RequestLogTest, BodiesAreLoggedWithoutTheAccountKey) {
    test::CapturingLogger logger;
    velanor::pb::Agent::EventDataRequest request;
    request.set_accountkey("key-of-the-node");
    request.set_nodeid(33);
    agent::http::logRequestMessage(logger, "Event data", request);

    ASSERT_EQ(logger.messages().size(), 1u);
    const std::string line = logger.messages().front();
    EXPECT_EQ(line.find("key-of-the-node"), std::string::npos) << line;
    EXPECT_NE(line.find("accountKey: \"****\""), std::string::npos) << line;
    EXPECT_NE(line.find("nodeId: 33"), std::string::npos) << line;
    EXPECT_EQ(request.accountkey(), "key-of-the-node");
}

TEST(RequestLogTest, BodiesWithoutAnAccountKeyAreLoggedAsTheyAre) {
    test::CapturingLogger logger;
    velanor::pb::Agent::MetricRegistrationResponse response;
    response.set_issuccess(true);
    agent::http::logResponseMessage(logger, "Metric registration", response);

    ASSERT_EQ(logger.messages().size(), 1u);
    EXPECT_EQ(logger.messages().front(), "Metric registration response:\n{" + response.DebugString() + "}");
}

}  // namespace
}  // namespace vln
