// A C program that loads the library with dlopen, runs it against the controller stand-in and
// unloads it with dlclose before main returns, run as its own process: nothing the library left
// in the process (its threads, its exit handlers, the TLS library's, its fork handlers, its
// thread-end key) may crash the exit, with or without a term, with standard error stalled until
// after the unload, and over many loads in one process.

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/capi/RunProgram.h"
#include "tests/support/ControllerAnswers.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace {

using test::ControllerStandIn;

struct UnloadRun {
    const char* cycles;      // dlopen, init, transactions, term, dlclose: how many times
    const char* ending;      // "term": vln_sdk_term before dlclose; "none": dlclose with the agent running
    const char* stderrKind;  // "normal", or "stalled": a full pipe, read only after the last dlclose
};

void PrintTo(const UnloadRun& run, std::ostream* out) {
    *out << run.cycles << " " << run.ending << " " << run.stderrKind;
}

constexpr std::size_t kShownErrorBytes = 8192;

std::string lastBytes(const std::string& path, std::size_t bytes) {
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

class UnloadProgramTest : public testing::TestWithParam<UnloadRun> {};

// The program ends itself by SIGALRM if a run hangs; its figures (the time of the cycles, the
// resident memory and threads after the first and the last) are printed, not asserted.
TEST_P(UnloadProgramTest, TheHostExitsNormallyAfterUnloadingTheLibrary) {
    const UnloadRun& run = GetParam();
    ControllerStandIn standIn;
    test::answerAsTheController(standIn);
    // The program's standard error, which the SDK log's lines take: shown only when it failed.
    const test::TempDirectory errors;
    const std::string errorFile = errors.file("stderr");
    const test::ProgramOutcome outcome =
        test::runProgramFor({VLN_C_UNLOAD_PROGRAM, VLN_LIBRARY_PATH, standIn.host(), std::to_string(standIn.port()),
                             run.cycles, run.ending, run.stderrKind},
                            true, errorFile);
    std::printf("%s %s %s: %s", run.cycles, run.ending, run.stderrKind, outcome.output.c_str());
    EXPECT_EQ(outcome.status, 0) << "-1: killed by a signal (a crash, or its watchdog); 1: the sanitizer's report\n"
                                 << outcome.output << "standard error ends with:\n"
                                 << lastBytes(errorFile, kShownErrorBytes);
    EXPECT_NE(outcome.output.find(std::string("cycles=") + run.cycles + " "), std::string::npos) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Hosts, UnloadProgramTest,
                         testing::Values(UnloadRun{"1", "term", "normal"}, UnloadRun{"1", "term", "stalled"},
                                         UnloadRun{"1", "none", "normal"}, UnloadRun{"1", "none", "stalled"},
                                         UnloadRun{"100", "term", "normal"}));

}  // namespace
}  // namespace vln
