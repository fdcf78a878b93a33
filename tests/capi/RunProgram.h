#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace vln {
namespace test {

struct ProgramOutcome {
    int status = -1;  // the exit status, -1 when the program did not exit normally
    std::string output;
};

// Runs a program to its end, keeping what it writes on standard output when output is wanted,
// and writing its standard error to the file errorFile names when one is named.
inline ProgramOutcome runProgramFor(const std::vector<std::string>& arguments, bool output,
                                    const std::string& errorFile = std::string()) {
    ProgramOutcome outcome;
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    int pipeEnds[2] = {-1, -1};
    if (output && pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    }
    if (!errorFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    pid_t pid = 0;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        close(pipeEnds[1]);
        std::array<char, 256> buffer;
        for (ssize_t got; spawned && (got = read(pipeEnds[0], buffer.data(), buffer.size())) > 0;) {
            outcome.output.append(buffer.data(), static_cast<std::size_t>(got));
        }
        close(pipeEnds[0]);
    }
    int status = 0;
    if (spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    }
    return outcome;
}

// Runs a program to its end and returns its exit status, or -1 when it did not exit normally.
inline int runProgram(const std::vector<std::string>& arguments) { return runProgramFor(arguments, false).status; }

// The same, keeping what the program writes on standard output.
inline ProgramOutcome runProgramWithOutput(const std::vector<std::string>& arguments) {
    return runProgramFor(arguments, true);
}

}  // namespace test
}  // namespace vln
