// A C program whose log folder refuses every delete (refused_log_deletes.c), run as its own
// process against the controller stand-in.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/capi/RunProgram.h"
#include "tests/support/ControllerAnswers.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace {

// The SDK log's files rotate at every line, three kept, 4,000 times in a folder that refuses every
// delete: the rotations ask for one delete in all, a line in the log says once that the folder's
// files cannot be deleted, and term returns within its 5 s. Before, each rotation asked again for
// every file kept: about 8 million deletes, and a term of over 20 s where each costs a system call.
TEST(RefusedLogDeletesProgramTest, RotationsAskForABoundedNumberOfDeletesAndSaySoOnce) {
    test::ControllerStandIn standIn;
    test::answerAsTheController(standIn);
    test::TempDirectory logs;
    const test::ProgramOutcome outcome = test::runProgramWithOutput(
        {VLN_C_REFUSED_LOG_DELETES_PROGRAM, standIn.host(), std::to_string(standIn.port()), logs.path(), "4000"});
    std::printf("%s", outcome.output.c_str());
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    long files = 0;
    long deletes = -1;
    int notes = -1;
    long termMs = -1;
    ASSERT_EQ(std::sscanf(outcome.output.c_str(), "files=%ld deletes=%ld notes=%d term=%ld", &files, &deletes, &notes,
                          &termMs),
              4)
        << outcome.output;
    EXPECT_GT(files, 4000);
    // One per retention of the folder, and the process makes one.
    EXPECT_LE(deletes, 2) << outcome.output;
    EXPECT_EQ(notes, 1) << outcome.output;
    // The bound term keeps to.
    EXPECT_LT(termMs, 5000) << outcome.output;
}

}  // namespace
}  // namespace vln
