// libprotobuf's own complaints go into the agent's logger at a bounded rate, never to the host
// application's standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "Common.pb.h"
#include "agent/core/ProtobufLogRoute.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace test {
namespace {

using agent::ProtobufLogRoute;
using namespace std::chrono_literals;

// A controller answer that leaves out the required field "type": the library complains of it in
// every build (a string field's bytes that are not UTF-8 it checks in debug builds only).
const std::string kAnswerWithoutType("\x12\x03key", 5);
const char* const kComplaint = "missing required fields: type";

// Parses the answer; the library complains while it does.
std::string parseCapturingStandardError(const std::string& wire) {
    ::testing::internal::CaptureStderr();
    velanor::pb::Common::StringMatchCondition parsed;
    EXPECT_FALSE(parsed.ParseFromString(wire));
    return ::testing::internal::GetCapturedStderr();
}

TEST(ProtobufLogRoute, TheLibrarysComplaintsGoToTheInstalledLoggerOnly) {
    CapturingLogger other;
    CapturingLogger logger;

    agent::installProtobufLogRoute(logger);
    const std::string routedStderr = parseCapturingStandardError(kAnswerWithoutType);
    agent::removeProtobufLogRoute(other);
    EXPECT_EQ(parseCapturingStandardError(kAnswerWithoutType), "") << "only the route into other may be removed";
    agent::removeProtobufLogRoute(logger);

    EXPECT_EQ(routedStderr, "");
    ASSERT_EQ(logger.lines().size(), 2u);
    EXPECT_EQ(logger.lines()[0].level, agent::LogLevel::ERROR);
    EXPECT_EQ(logger.lines()[0].channel, agent::AGENT_CHANNEL);
    EXPECT_NE(logger.lines()[0].message.find("protobuf library complains at "), std::string::npos);
    EXPECT_NE(logger.lines()[0].message.find(kComplaint), std::string::npos);

    // Once removed, the library's complaints reach the handler it had before, and the logger
    // (which the SDK deletes at termination) is no longer written.
    EXPECT_NE(parseCapturingStandardError(kAnswerWithoutType).find(kComplaint), std::string::npos);
    EXPECT_EQ(logger.lines().size(), 2u);
    EXPECT_TRUE(other.lines().empty());
}

TEST(ProtobufLogRoute, WritesABoundedNumberOfLinesPerWindowThenHowManyWereHeldBack) {
    CapturingLogger logger;
    auto now = std::chrono::steady_clock::time_point{};
    auto route = std::make_unique<ProtobufLogRoute>(logger, [&now] { return now; });
    auto complain = [&route](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            route->write(google::protobuf::LOGLEVEL_WARNING, "parser.cc", 7, "complaint " + std::to_string(i));
        }
    };

    complain(ProtobufLogRoute::kMaxLinesPerWindow + 5);
    EXPECT_EQ(logger.lines().size(), ProtobufLogRoute::kMaxLinesPerWindow);
    EXPECT_EQ(logger.lines().back().message, "protobuf library complains at parser.cc:7: complaint 9");
    EXPECT_EQ(logger.lines().back().level, agent::LogLevel::WARN);

    now += ProtobufLogRoute::kWindow - 1ms;
    complain(1);
    EXPECT_EQ(logger.lines().size(), ProtobufLogRoute::kMaxLinesPerWindow);

    now += 1ms;
    complain(ProtobufLogRoute::kMaxLinesPerWindow + 2);
    auto messages = logger.messages();
    ASSERT_EQ(messages.size(), 2 * ProtobufLogRoute::kMaxLinesPerWindow + 1);
    EXPECT_EQ(messages[ProtobufLogRoute::kMaxLinesPerWindow], "6 further protobuf library complaints were not logged");
    EXPECT_EQ(messages.back(), "protobuf library complains at parser.cc:7: complaint 9");

    // What is still held back is told when the route closes.
    route.reset();
    messages = logger.messages();
    EXPECT_EQ(messages.back(), "2 further protobuf library complaints were not logged");
}

}  // namespace
}  // namespace test
}  // namespace vln
