// A C program linked against the shared library, run as its own process against the
// controller stand-in: one request of an application with an exit call to a backend.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ControllerStandIn.h"
#include "tests/support/RegistrationAnswer.h"
#include "tests/support/TempDirectory.h"

extern char** environ;

namespace vln {
namespace {

using test::ControllerStandIn;
using test::kFirstConfigPath;
using test::StandInResponse;

struct Outcome {
    int status = -1;  // the exit status, -1 when the program did not exit normally
    std::string output;
};

// Runs the program with the stand-in's address and a log directory, keeping what it prints.
Outcome runAgainst(const ControllerStandIn& standIn, const test::TempDirectory& logs) {
    Outcome outcome;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::string program = VLN_C_TRANSACTION_PROGRAM;
    std::string host = standIn.host();
    std::string port = std::to_string(standIn.port());
    std::string directory = logs.path();
    char* argv[] = {program.data(), host.data(), port.data(), directory.data(), nullptr};
    pid_t pid = 0;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    std::array<char, 256> buffer;
    for (ssize_t got; spawned && (got = read(pipeEnds[0], buffer.data(), buffer.size())) > 0;) {
        outcome.output.append(buffer.data(), static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    int status = 0;
    if (spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    }
    return outcome;
}

TEST(TransactionProgramTest, ARequestCallsABackendAndHandsItsExitCallOverByGuid) {
    ControllerStandIn standIn;
    standIn.respond(kFirstConfigPath, StandInResponse::protobuf(test::registrationAnswer()));
    test::TempDirectory logs;

    const Outcome outcome = runAgainst(standIn, logs);
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    // A header for the outgoing request while the exit call runs; the constant once it ended.
    const std::string header = outcome.output.substr(0, outcome.output.find('\n'));
    EXPECT_EQ(header.rfind("header=", 0), 0u) << outcome.output;
    EXPECT_GT(header.size(), std::string("header=").size()) << outcome.output;
    EXPECT_NE(outcome.output.find("\nended=notxdetect=true\n"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace vln
