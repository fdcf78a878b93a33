// A C program that forks while its agent runs, run as its own process against the controller
// stand-in: its children end at once whichever way they end, without waiting for the parent's
// threads or calls, and the parent goes on reporting.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/capi/RunProgram.h"
#include "tests/support/ControllerAnswers.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/RegistrationAnswer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace {

using test::ControllerStandIn;
using test::kFirstConfigPath;

// The transaction the parent runs after its last fork; the objects registration, every 10 s,
// names it.
const char* const kAfterForks = "after-forks";
constexpr auto kRegistrationWait = std::chrono::seconds(60);

struct ForkRun {
    const char* ending;   // how each child ends
    const char* calling;  // "1": the parent's threads call the library during the forks
};

bool registered(const ControllerStandIn& standIn, const std::string& name) {
    for (const auto& request : standIn.requests()) {
        if (request.body.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The program, its standard input held open until the stand-in has seen the transaction the
// parent runs after the forks (or the wait's bound passed).
class ForkProgram {
public:
    ForkProgram(const ControllerStandIn& standIn, const test::TempDirectory& logs, const ForkRun& run) {
        std::vector<std::string> arguments = {VLN_C_FORK_PROGRAM, standIn.host(), std::to_string(standIn.port()),
                                              logs.path(),        run.ending,     run.calling};
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        spawned_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        input_ = input[1];
        output_ = output[0];
    }

    ~ForkProgram() {
        endInput();
        close(output_);
    }
    ForkProgram(const ForkProgram&) = delete;
    ForkProgram& operator=(const ForkProgram&) = delete;

    // Reads until the line, or the end of the output.
    bool readUntil(const std::string& line) {
        while (output.find(line) == std::string::npos) {
            if (!readSome()) {
                return false;
            }
        }
        return true;
    }

    // Ends the program's input and returns its exit status, -1 when it did not exit normally.
    int finish() {
        endInput();
        while (readSome()) {
        }
        int status = 0;
        if (!spawned_ || waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    std::string output;

private:
    bool readSome() {
        std::array<char, 256> buffer;
        const ssize_t got = spawned_ ? read(output_, buffer.data(), buffer.size()) : 0;
        if (got <= 0) {
            return false;
        }
        output.append(buffer.data(), static_cast<std::size_t>(got));
        return true;
    }

    void endInput() {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
    }

    pid_t pid_ = 0;
    bool spawned_ = false;
    int input_ = -1;
    int output_ = -1;
};

class ForkProgramTest : public testing::TestWithParam<ForkRun> {};

// The program kills a child that has not ended 60 s after its fork and fails. A child ends in
// milliseconds; how many of the 20 ended within a second is printed, not asserted, as a loaded
// machine may hold one up longer without anything being wrong.
TEST_P(ForkProgramTest, EveryChildEndsAtOnceAndTheParentGoesOnUploading) {
    const ForkRun& run = GetParam();
    // AddressSanitizer's allocator (clang 14) takes no part in fork, and the parent agent's own
    // threads allocate all the time: a child forked while one of them held a lock of one size
    // class waits for ever at its first allocation of that class, which a child that starts an
    // agent again, threads and all, soon makes (about 1 run in 40 on two loaded cores, every
    // hung thread inside the allocator; four allocating threads and a forking main, without the
    // library, hang 16 of 507 children). Builds without it run these cases.
    if (VLN_ADDRESS_SANITIZER && std::string(run.ending) == "init") {
        GTEST_SKIP() << "AddressSanitizer's allocator may be inherited locked by a forked child";
    }
    ControllerStandIn standIn;
    // The parent's uploads accepted throughout: answered by a 404, they would back it off
    // before it registered the transaction it runs after the forks.
    test::answerAsTheController(standIn);
    test::TempDirectory logs;

    ForkProgram program(standIn, logs, run);
    const bool forked = program.readUntil("forked\n");
    const auto deadline = std::chrono::steady_clock::now() + kRegistrationWait;
    while (forked && !registered(standIn, kAfterForks) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(registered(standIn, kAfterForks)) << "the parent's agent stopped reporting after the forks";
    ASSERT_EQ(program.finish(), 0) << program.output;
    const std::size_t figures = program.output.find("children=");
    if (figures != std::string::npos) {
        std::printf("%s %s: %s", run.ending, run.calling, program.output.c_str() + figures);
    }
    EXPECT_NE(program.output.find("children=20 "), std::string::npos) << program.output;
    std::size_t firstConfigs = 0;
    for (const auto& request : standIn.requests()) {
        firstConfigs += request.path() == kFirstConfigPath;
    }
    // The parent's registration, and one of each child that initialised again.
    EXPECT_EQ(firstConfigs, std::string(run.ending) == "init" ? 21u : 1u);
}

struct HandlersRun {
    const char* registered;  // "before" or "after" vln_sdk_init
    const char* child;       // "call", or "init": the child handler initialises the child's agent
};

class ForkHandlersProgramTest : public testing::TestWithParam<HandlersRun> {};

// The program's own prepare, parent and child handlers call the library while its threads run
// requests (fork_handlers.c): every fork returns and every child ends, or the program ends by
// its watchdog. The longest fork and child are printed, not asserted.
TEST_P(ForkHandlersProgramTest, EveryForkReturnsAndEveryChildEnds) {
    const HandlersRun& run = GetParam();
    if (VLN_ADDRESS_SANITIZER && std::string(run.child) == "init") {
        GTEST_SKIP() << "AddressSanitizer's allocator may be inherited locked by a forked child";
    }
    ControllerStandIn standIn;
    test::answerAsTheController(standIn);
    test::TempDirectory logs;
    const test::ProgramOutcome outcome =
        test::runProgramWithOutput({VLN_C_FORK_HANDLERS_PROGRAM, standIn.host(), std::to_string(standIn.port()),
                                    logs.path(), run.registered, run.child});
    std::printf("%s %s: %s", run.registered, run.child, outcome.output.c_str());
    EXPECT_EQ(outcome.status, 0) << "-1: a fork or a child hung and the program's watchdog ended it";
    EXPECT_NE(outcome.output.find("forks=20 "), std::string::npos) << outcome.output;
}

// Eight threads calling the library at TRACE, all on one processor, so that the scheduler stops
// them in the middle of handing a line to the log for as long as the others run; the main thread
// forks 1,000 times among them (fork_under_load.c). Every child starts an agent of its own, whose
// log holds its lines: a fork waits for the threads inside however long they wait to run. The
// worst and median fork times are printed, not asserted; the program's bounds catch a hang.
TEST(ForkUnderLoadProgramTest, EveryChildStartsItsAgentWithItsLog) {
    // A child that starts an agent allocates the most, and AddressSanitizer's allocator may be
    // inherited locked by it (ForkProgramTest): under it the children end at once, and the run
    // shows the forks return; a fifth of the forks show that, each costing the sanitizer's
    // mappings.
    const char* const child = VLN_ADDRESS_SANITIZER ? "_exit" : "init";
    const std::string forks = VLN_ADDRESS_SANITIZER ? "200" : "1000";
    ControllerStandIn standIn;
    test::answerAsTheController(standIn);
    test::TempDirectory logs;
    const test::ProgramOutcome outcome = test::runProgramWithOutput(
        {VLN_C_FORK_UNDER_LOAD_PROGRAM, standIn.host(), std::to_string(standIn.port()), logs.path(), child, forks});
    std::printf("%s: %s", child, outcome.output.c_str());
    EXPECT_EQ(outcome.status, 0) << "-1: the program hung and its watchdog ended it; " << outcome.output;
    EXPECT_NE(outcome.output.find("forks=" + forks + " children_good=" + forks + " "), std::string::npos)
        << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Registrations, ForkHandlersProgramTest,
                         testing::Values(HandlersRun{"before", "call"}, HandlersRun{"after", "call"},
                                         HandlersRun{"before", "init"}, HandlersRun{"after", "init"}));

INSTANTIATE_TEST_SUITE_P(Endings, ForkProgramTest,
                         testing::Values(ForkRun{"exit", "0"}, ForkRun{"exit", "1"}, ForkRun{"_exit", "0"},
                                         ForkRun{"_exit", "1"}, ForkRun{"term", "0"}, ForkRun{"term", "1"},
                                         ForkRun{"init", "0"}, ForkRun{"init", "1"}));

}  // namespace
}  // namespace vln
