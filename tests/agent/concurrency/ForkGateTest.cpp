#include "agent/concurrency/ForkGate.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/AtThreadEnd.h"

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

// Two threads' forks may be between their prepare and parent steps at once (the C library runs
// each handler outside its own lock): the gate opens again only when the last of them returned
// in the parent, and at once in a child, where the only thread's fork has returned.
TEST(ForkGateTest, TheGateStaysClosedUntilTheLastForkUnderWayReturned) {
    enum Step { kPrepare, kParent, kChild };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<bool> closedAfter;
    };
    const Case cases[] = {
        {"one fork", {kPrepare, kParent}, {true, false}},
        {"two forks, returned in the order they began",
         {kPrepare, kPrepare, kParent, kParent},
         {true, true, true, false}},
        {"the child of one of two forks", {kPrepare, kPrepare, kChild}, {true, true, false}},
    };
    for (const Case& c : cases) {
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            switch (c.steps[i]) {
                case kPrepare:
                    ForkGate::closeForFork();
                    break;
                case kParent:
                    ForkGate::openInParent();
                    break;
                case kChild:
                    ForkGate::openInChild();
                    break;
            }
            EXPECT_EQ(c.closedAfter[i], ForkGate::closed()) << c.what << ", step " << i;
        }
        const ForkGate passes;
    }
}

// Two threads fork over and over while a third passes the gate all the while, staying inside as a
// log write inside the logging core's lock does. Whenever their forks overlap, the first to return
// would let the writer in before the second copied the process, and that child would find it
// inside.
TEST(ForkGateTest, ForksOfTwoThreadsAtOnceNeverCopyTheProcessWithAThreadInside) {
    constexpr int kForksPerThread = 40;
    std::atomic<bool> stop{false};
    std::atomic<bool> inside{false};
    std::thread writer([&] {
        while (!stop) {
            const ForkGate gate;
            inside = true;
            for (int i = 0; i < 100; ++i) {
                std::atomic_signal_fence(std::memory_order_seq_cst);
            }
            inside = false;
        }
    });
    std::atomic<int> childrenThatFoundTheWriterInside{0};
    std::atomic<int> ready{0};
    const auto forker = [&] {
        ++ready;
        while (ready.load() < 2) {
            std::this_thread::yield();
        }
        for (int i = 0; i < kForksPerThread; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::_exit(inside.load() ? 1 : 0);
            }
            if (!endedWell(child)) {
                ++childrenThatFoundTheWriterInside;
            }
        }
    };
    std::thread first(forker);
    std::thread second(forker);
    first.join();
    second.join();
    stop = true;
    writer.join();
    EXPECT_EQ(0, childrenThatFoundTheWriterInside.load());
}

// A log write from a thread-local destructor that runs at the thread's end passes the gate and
// leaves nobody counted inside: a fork after it waits for nobody.
TEST(ForkGateTest, PassesAtTheThreadsEndLeaveNobodyInside) {
    test::runLateAtThreadEnd([] { const ForkGate gate; },
                             [] {
                                 const ForkGate outer;
                                 const ForkGate inner;
                             });
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    EXPECT_TRUE(endedWell(child));
}

}  // namespace
}  // namespace agent
}  // namespace vln
