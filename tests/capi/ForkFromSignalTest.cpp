// C programs whose forks and calls must wait for no other thread without bound: forks from a
// signal handler among threads that log, and a fork and calls while standard error is a full pipe
// nobody reads. Each program bounds its own waits, so a hang fails it instead of holding ctest.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/capi/RunProgram.h"
#include "tests/support/ControllerAnswers.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace {

using test::ControllerStandIn;

// A fork or a call that waits for another thread without bound hangs: one that has not returned
// within this bound does. Each takes milliseconds, but a machine loaded to twice its cores beside
// two builds has held a release build's fork from a signal handler for 141 ms; the programs print
// the worst and median times, which are figures, not conditions.
const char* const kHangBoundMs = "5000";

struct SignalForkRun {
    const char* logs;   // "files", or "__console__" for standard error
    const char* child;  // "_exit" at once, or "call" the library first
};

class ForkFromSignalProgramTest : public testing::TestWithParam<SignalForkRun> {};

// 200 signals, each to one of four threads calling the library without pause, whose handler forks
// (fork_from_signal.c): every fork returns, none after the hang bound, and every child ends.
TEST_P(ForkFromSignalProgramTest, EveryForkReturnsWithinTheBoundAndEveryChildEnds) {
    const SignalForkRun& run = GetParam();
    // A child that calls the library allocates, and AddressSanitizer's allocator may be inherited
    // locked by it (ForkProgramTest).
    if (VLN_ADDRESS_SANITIZER && std::string(run.child) == "call") {
        GTEST_SKIP() << "AddressSanitizer's allocator may be inherited locked by a forked child";
    }
    ControllerStandIn standIn;
    test::answerAsTheController(standIn);
    test::TempDirectory logs;
    const std::string logDirectory = std::string(run.logs) == "files" ? logs.path() : run.logs;
    const test::ProgramOutcome outcome =
        test::runProgramWithOutput({VLN_C_FORK_FROM_SIGNAL_PROGRAM, standIn.host(), std::to_string(standIn.port()),
                                    logDirectory, run.child, kHangBoundMs});
    std::printf("%s %s: %s", run.logs, run.child, outcome.output.c_str());
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("forks=200 late=0 "), std::string::npos) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Logs, ForkFromSignalProgramTest,
                         testing::Values(SignalForkRun{"files", "_exit"}, SignalForkRun{"files", "call"},
                                         SignalForkRun{"__console__", "_exit"}, SignalForkRun{"__console__", "call"}));

// Standard error a full pipe nobody reads (stalled_console.c): a fork from another thread and the
// calls that log return within the bound, and the lines dropped meanwhile are reported once the
// pipe is read.
TEST(StalledConsoleProgramTest, AForkAndCallsThatLogReturnWithinTheBound) {
    ControllerStandIn standIn;
    test::answerAsTheController(standIn);
    const test::ProgramOutcome outcome = test::runProgramWithOutput(
        {VLN_C_STALLED_CONSOLE_PROGRAM, standIn.host(), std::to_string(standIn.port()), kHangBoundMs});
    std::printf("%s", outcome.output.c_str());
    EXPECT_EQ(outcome.status, 0) << "-1: the program hung and its watchdog ended it; " << outcome.output;
    EXPECT_NE(outcome.output.find("dropped_reported=1"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace vln
