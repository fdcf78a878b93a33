// The cloud instance-id lookup against a real HTTP server on loopback: the request it sends,
// how each answer or failure ends, and the host information built with it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/core/OSInfo.h"
#include "agent/http/AWSInstanceIdSource.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ControllerStandIn.h"

namespace vln {
namespace test {
namespace {

using agent::AGENT_CHANNEL;
using agent::DEFAULT_LOG_COMPONENT_NAME;
using agent::LogLevel;
using agent::http::AWSInstanceIdSource;
using agent::platform::OSInfo;
using namespace std::chrono_literals;

const std::string kInstanceIdPath = "/latest/meta-data/instance-id";

class AWSInstanceIdSourceTest : public ::testing::Test {
protected:
    // The stand-in answers at once: a bound far above it, so that a loaded sanitized run that
    // takes seconds to make its first exchange still sees the answer.
    static constexpr std::chrono::milliseconds kAnswerBound = 30000ms;

    std::string lookUp(std::chrono::milliseconds timeout = kAnswerBound) {
        return AWSInstanceIdSource(logger, standIn.baseUrl()).instanceId(timeout);
    }

    // The one line the lookup logged: WARN on the agent channel.
    std::string onlyWarning() const {
        const auto lines = logger.lines();
        EXPECT_EQ(lines.size(), 1u);
        // EXPECT_EQ lets the function go on after a failure, so an empty log must return before
        // at(0) would throw; the empty string then fails the caller's comparison too.
        if (lines.empty()) {
            return {};
        }
        EXPECT_EQ(lines.at(0).level, LogLevel::WARN);
        EXPECT_EQ(lines.at(0).channel, AGENT_CHANNEL);
        EXPECT_EQ(lines.at(0).component, DEFAULT_LOG_COMPONENT_NAME);
        return lines.at(0).message;
    }

    CapturingLogger logger;
    ControllerStandIn standIn;
};

TEST_F(AWSInstanceIdSourceTest, ReturnsTheBodyOfASuccessfulAnswerUnchanged) {
    // The trailing newline is part of the expected id: the lookup returns the body without
    // trimming it.
    standIn.respond(kInstanceIdPath, StandInResponse::ok("i-0123456789abcdef0\n").header("Content-Type", "text/plain"));

    EXPECT_EQ(lookUp(), "i-0123456789abcdef0\n");

    ASSERT_EQ(standIn.requestCount(), 1u);
    const RecordedRequest request = standIn.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, kInstanceIdPath);
    EXPECT_FALSE(request.header("Authorization").has_value());
    EXPECT_TRUE(logger.lines().empty());
}

// 201 is in the list because a success-class status other than 200 must be refused too. The body
// holds an id-like text to show that it is not returned.
TEST_F(AWSInstanceIdSourceTest, AnyOtherStatusGivesNoIdAndAWarning) {
    for (const int status : {404, 500, 201}) {
        SCOPED_TRACE(status);
        // Without this, onlyWarning would also count the lines of earlier statuses.
        logger.clear();
        standIn.respondOnce(kInstanceIdPath, StandInResponse::withStatus(status, "i-not-this-one"));

        EXPECT_EQ(lookUp(), "");
        EXPECT_EQ(onlyWarning(), "Request to get AWS instance id failed");
    }
}

TEST_F(AWSInstanceIdSourceTest, NoAnswerWithinTheTimeOutGivesNoIdAndATimeOutWarning) {
    // The delay is 200 times the 50 ms bound, which leaves a slow run ample room to time out
    // first.
    standIn.respond(kInstanceIdPath, StandInResponse::ok("i-late").after(10s));

    EXPECT_EQ(lookUp(50ms), "");
    EXPECT_EQ(onlyWarning(), "Request to get AWS instance id timed out");
}

TEST_F(AWSInstanceIdSourceTest, TransportFailuresGiveNoIdAndTheExceptionText) {
    const std::string prefix = "Request to get AWS has bad http exception: ";

    standIn.respond(kInstanceIdPath, StandInResponse::dropConnection());
    EXPECT_EQ(lookUp(), "");
    const std::string dropped = onlyWarning();
    // rfind with position 0 can match only at the start, so this checks the prefix. The wording
    // after it is not pinned, only that there is some.
    EXPECT_EQ(dropped.rfind(prefix, 0), 0u) << dropped;
    EXPECT_GT(dropped.size(), prefix.size());

    logger.clear();
    standIn.stop();
    EXPECT_EQ(lookUp(), "");
    const std::string refused = onlyWarning();
    EXPECT_EQ(refused.rfind(prefix, 0), 0u) << refused;
    EXPECT_GT(refused.size(), prefix.size());
}

TEST_F(AWSInstanceIdSourceTest, AnAddressThatIsNotHttpGivesNoIdAndAnInvalidArgumentsWarning) {
    const std::string prefix = "Invalid args in request to get AWS instance id: ";

    EXPECT_EQ(AWSInstanceIdSource(logger, "ftp://127.0.0.1:" + std::to_string(standIn.port())).instanceId(2000ms), "");

    const std::string warning = onlyWarning();
    EXPECT_EQ(warning.rfind(prefix, 0), 0u) << warning;
    EXPECT_GT(warning.size(), prefix.size());
    EXPECT_EQ(standIn.requestCount(), 0u);
}

TEST_F(AWSInstanceIdSourceTest, HostInformationAsksTheServiceOnlyWhenTheLookupIsEnabled) {
    standIn.respond(kInstanceIdPath, StandInResponse::ok("i-0feedface").header("Content-Type", "text/plain"));
    const AWSInstanceIdSource source(logger, standIn.baseUrl());

    // The disabled case runs first, so the final count of 1 belongs to the enabled lookup alone.
    const OSInfo disabled(logger, false, 2000, source);
    EXPECT_EQ(disabled.awsInstanceId, "");
    EXPECT_EQ(standIn.requestCount(), 0u);

    // The bound must fit in 16 bits: 30000 does, but 70000 would wrap to 4464 in the cast and
    // silently shorten the wait.
    const OSInfo enabled(logger, true, static_cast<std::uint16_t>(kAnswerBound.count()), source);
    EXPECT_EQ(enabled.awsInstanceId, "i-0feedface");
    EXPECT_EQ(standIn.requestCount(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace vln
