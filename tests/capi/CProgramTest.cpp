// A C program linked against the shared library, run as its own process against the
// controller stand-in: what a new application sees when it first starts the SDK.

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "tests/capi/RunProgram.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/RegistrationAnswer.h"
#include "tests/support/TempDirectory.h"

extern char** environ;

namespace vln {
namespace {

using test::ControllerStandIn;
using test::kFirstConfigPath;
using test::StandInResponse;

TEST(CProgramTest, FirstRegistrationReleasesTheInitWait) {
    ControllerStandIn standIn;
    standIn.respond(kFirstConfigPath, StandInResponse::protobuf(test::registrationAnswer()));
    test::TempDirectory logs;

    // The program waits up to ten minutes for its agent: it ends (and so this test) only
    // because the controller's answer releases the wait.
    ASSERT_EQ(0, test::runProgram({VLN_C_PROGRAM, standIn.host(), std::to_string(standIn.port()), logs.path()}));

    ASSERT_GE(standIn.requestCount(), 1u);
    const auto first = standIn.requests().front();
    EXPECT_EQ("POST", first.method);
    EXPECT_EQ(kFirstConfigPath, first.path());
    EXPECT_EQ("orrisant-agent@acme:agent-access-key", first.basicCredentials().value_or(""));
    velanor::pb::Agent::AgentConfigRequest body;
    ASSERT_TRUE(first.parseBody(body));
    EXPECT_EQ(-1, body.applicationid());
    EXPECT_FALSE(body.has_nodeid());
    EXPECT_EQ("NATIVE_SDK", body.agenttype());
    EXPECT_EQ("21.7.4-283 compatible with 4.4.1.0", body.agentversion());
    EXPECT_EQ("shop", body.applicationname());
    EXPECT_EQ("web", body.componentname());
    EXPECT_EQ("web-1", body.componentnodename());
    bool hasHostName = false;
    for (const auto& pair : body.nodemetadata()) {
        hasHostName = hasHostName || pair.name() == "velanorHostName";
    }
    EXPECT_TRUE(hasHostName);
}

}  // namespace
}  // namespace vln
