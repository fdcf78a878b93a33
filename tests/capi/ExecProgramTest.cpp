// A C program that runs other programs while its agent logs, looks the controller's name up and
// uploads, run as its own process against the controller stand-in: no program it runs holds a
// descriptor of the library's.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "AppAgentObjectsRegistration.pb.h"

#include "tests/capi/RunProgram.h"
#include "tests/support/ControllerAnswers.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace {

using test::ControllerStandIn;

// A checker runs in a few milliseconds; the host goes on past the programs until the first
// objects registration (five seconds after the agent started), held a second by the stand-in, has
// run among them.
const char* const kPrograms = "1000";
const char* const kLeastSeconds = "7";
constexpr std::chrono::seconds kRegistrationHeld{1};

TEST(ExecProgramTest, NoProgramTheHostRunsHoldsADescriptorTheLibraryOpened) {
    ControllerStandIn standIn;
    test::answerAsTheController(standIn);
    // Its connection stays open meanwhile, for many programs to start.
    velanor::pb::Agent::Objects::RegistrationResponse objectsAnswer;
    objectsAnswer.set_issuccess(true);
    standIn.respondToPrefix(test::kObjectsRegistrationPath,
                            test::StandInResponse::protobuf(objectsAnswer).after(kRegistrationHeld));
    test::TempDirectory logs;

    // By its name, so that every connection to the controller looks the name up first.
    const test::ProgramOutcome outcome =
        test::runProgramWithOutput({VLN_C_EXEC_PROGRAM, "localhost", std::to_string(standIn.port()), logs.path(),
                                    VLN_C_DESCRIPTOR_CHECKER, kPrograms, kLeastSeconds});

    std::printf("%s", outcome.output.c_str());
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find(" holding=0\n"), std::string::npos)
        << "programs the host ran held descriptors of the library (each \"leaked=\" line names one):\n"
        << outcome.output;
    std::size_t registrations = 0;
    for (const auto& request : standIn.requests()) {
        registrations += request.path().rfind(test::kObjectsRegistrationPath, 0) == 0;
    }
    EXPECT_GE(registrations, 1u) << "the agent uploaded nothing while the host ran its programs";
}

}  // namespace
}  // namespace vln
