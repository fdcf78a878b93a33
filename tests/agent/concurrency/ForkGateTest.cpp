#include "agent/concurrency/ForkGate.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vln {
namespace agent {
namespace {

// A child that does not end within this bound counts as hung; it ends in milliseconds.
constexpr unsigned kChildWatchdogSeconds = 10;

bool endedWell(pid_t pid) {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ForkGateTest, AForkWaitsForTheThreadInsideToLeave) {
    std::atomic<bool> inside{false};
    std::atomic<bool> forking{false};
    std::atomic<bool> left{false};
    std::thread writer([&] {
        const ForkGate gate;
        inside = true;
        while (!forking) {
            std::this_thread::yield();
        }
        // Gives a fork that did not wait every chance to copy the process while still inside.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = true;
    });
    while (!inside) {
        std::this_thread::yield();
    }
    // The child tells what it saw through a pipe, not its exit status: ThreadSanitizer fails a
    // child whose copy of the writer had ended unjoined.
    int seen[2];
    ASSERT_EQ(::pipe(seen), 0);
    forking = true;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const char saw = left ? 'l' : 'i';
        ::_exit(::write(seen[1], &saw, 1) == 1 ? 0 : 1);
    }
    writer.join();
    ::close(seen[1]);
    char saw = 0;
    EXPECT_EQ(::read(seen[0], &saw, 1), 1);
    ::close(seen[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(saw, 'l') << "the fork copied the process while a thread was inside the gate";
}

// The parent's thread passes the gate all the while, so that forks catch it entering, waiting or
// leaving; none of that may stay counted in the child, which passes the gate and forks in turn.
TEST(ForkGateTest, AChildPassesTheGateAndForksAgainWhateverItsParentsThreadsWereDoing) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            const ForkGate gate;
        }
    });
    bool allEnded = true;
    for (int i = 0; i < 20; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(kChildWatchdogSeconds);
            { const ForkGate gate; }
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                const ForkGate gate;
                ::_exit(0);
            }
            ::_exit(endedWell(grandchild) ? 0 : 1);
        }
        allEnded = endedWell(child) && allEnded;
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(allEnded);
}

}  // namespace
}  // namespace agent
}  // namespace vln
