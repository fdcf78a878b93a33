// C++ applications that use the HTTP library themselves and link libvelanor beside it, one with
// each library first on its link line, run as their own processes against the controller
// stand-in. Whichever comes first, the host keeps the library's own worker pool for its
// exchanges, and the agent runs on its own workers: it reaches the controller, a child the host
// forks starts an agent that reaches it too, and both processes end cleanly.

#include <string>

#include <gtest/gtest.h>

#include "tests/capi/RunProgram.h"
#include "tests/support/ControllerAnswers.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/RegistrationAnswer.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace {

using test::ControllerStandIn;
using test::kFirstConfigPath;

struct Host {
    const char* program;
    const char* first;  // the library named first on its link line
};

class HttpLibraryHostTest : public testing::TestWithParam<Host> {};

TEST_P(HttpLibraryHostTest, HostAndAgentEachKeepTheirOwnWorkers) {
    ControllerStandIn standIn;
    test::answerAsTheController(standIn);
    test::TempDirectory logs;
    const Host& host = GetParam();

    const test::ProgramOutcome outcome = test::runProgramWithOutput(
        {host.program, standIn.host(), std::to_string(standIn.port()), logs.path(), host.first});

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("host's exchange ran on the library's pool\n"), std::string::npos) << outcome.output;
    std::size_t firstConfigs = 0;
    std::size_t hostsExchanges = 0;
    for (const auto& request : standIn.requests()) {
        firstConfigs += request.path() == kFirstConfigPath;
        hostsExchanges += request.path() == "/host/probe";
    }
    // The parent's registration and the child's; the host's own exchange.
    EXPECT_EQ(firstConfigs, 2u);
    EXPECT_EQ(hostsExchanges, 1u);
}

INSTANTIATE_TEST_SUITE_P(LinkOrders, HttpLibraryHostTest,
                         testing::Values(Host{VLN_HOST_CPPREST_FIRST, "cpprest"},
                                         Host{VLN_HOST_VELANOR_FIRST, "velanor"}),
                         [](const testing::TestParamInfo<Host>& info) {
                             return std::string(info.param.first) + "First";
                         });

}  // namespace
}  // namespace vln
