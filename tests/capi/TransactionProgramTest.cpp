// A C program linked against the shared library, run as its own process against the
// controller stand-in: one request of an application with an exit call to a backend.

#include <string>

#include <gtest/gtest.h>

#include "tests/capi/RunProgram.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/RegistrationAnswer.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace {

using test::ControllerStandIn;
using test::kFirstConfigPath;
using test::StandInResponse;

// Runs the program with the stand-in's address and a log directory, keeping what it prints.
test::ProgramOutcome runAgainst(const ControllerStandIn& standIn, const test::TempDirectory& logs) {
    return test::runProgramWithOutput(
        {VLN_C_TRANSACTION_PROGRAM, standIn.host(), std::to_string(standIn.port()), logs.path()});
}

TEST(TransactionProgramTest, ARequestCallsABackendAndHandsItsExitCallOverByGuid) {
    ControllerStandIn standIn;
    standIn.respond(kFirstConfigPath, StandInResponse::protobuf(test::registrationAnswer()));
    test::TempDirectory logs;

    const test::ProgramOutcome outcome = runAgainst(standIn, logs);
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    // A header for the outgoing request while the exit call runs; the constant once it ended.
    const std::string header = outcome.output.substr(0, outcome.output.find('\n'));
    EXPECT_EQ(header.rfind("header=", 0), 0u) << outcome.output;
    EXPECT_GT(header.size(), std::string("header=").size()) << outcome.output;
    EXPECT_NE(outcome.output.find("\nended=notxdetect=true\n"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace vln
