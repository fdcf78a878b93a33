// Termination waits for the calls of other threads that may still use what it destroys, and
// for nothing else.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/concurrency/ReaderSlot.h"
#include "sdk/CallBoundary.h"
#include "sdk/CallsInFlight.h"
#include "tests/support/AtThreadEnd.h"

namespace vln {
namespace sdk {
namespace {

using namespace std::chrono_literals;

// A thread inside a call until the test lets it leave.
class CallingThread {
public:
    CallingThread()
        : thread_([this] {
              const CallsInFlight::Call call;
              std::unique_lock<std::mutex> lock(mutex_);
              inside_ = true;
              changed_.notify_all();
              changed_.wait(lock, [this] { return mayLeave_; });
          }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return inside_; });
    }

    ~CallingThread() {
        leave();
        thread_.join();
    }

    void leave() {
        const std::lock_guard<std::mutex> lock(mutex_);
        mayLeave_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool mayLeave_ = false;
    std::thread thread_;
};

TEST(CallsInFlightTest, WaitingEndsOnlyOnceEveryOtherThreadHasLeftItsCall) {
    CallingThread first;
    CallingThread second;
    // The waiting thread is itself inside a call, as a termination is; it does not count.
    std::future<void> waited = std::async(std::launch::async, [] {
        const CallsInFlight::Call term;
        CallsInFlight::waitForOthers();
    });

    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    first.leave();
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "the second thread is still inside";
    second.leave();
    EXPECT_EQ(waited.wait_for(30s), std::future_status::ready);
}

// The threads made last find every reader slot leased and count on the shared stripes.
TEST(CallsInFlightTest, CallsOfThreadsWithAndWithoutAReaderSlotAreAllWaitedFor) {
    constexpr std::size_t kWithoutSlot = 4;
    std::vector<std::unique_ptr<CallingThread>> callers;
    for (std::size_t i = 0; i < agent::kReaderSlots + kWithoutSlot; ++i) {
        callers.push_back(std::make_unique<CallingThread>());
    }
    std::future<void> waited = std::async(std::launch::async, [] { CallsInFlight::waitForOthers(); });

    for (std::size_t i = 0; i < agent::kReaderSlots; ++i) {
        callers[i]->leave();
    }
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "the threads without a slot are still inside";
    callers.clear();
    EXPECT_EQ(waited.wait_for(30s), std::future_status::ready);
}

TEST(CallsInFlightTest, AThreadWaitingInsideItsOwnCallsDoesNotWaitForThemButOthersStillDo) {
    std::future<void> othersWait;
    {
        const CallsInFlight::Call outer;
        const CallsInFlight::Call nested;
        CallsInFlight::waitForOthers();

        othersWait = std::async(std::launch::async, [] { CallsInFlight::waitForOthers(); });
        EXPECT_EQ(othersWait.wait_for(50ms), std::future_status::timeout) << "this thread's calls count again";
    }
    EXPECT_EQ(othersWait.wait_for(30s), std::future_status::ready);
}

// Calls from a thread-local destructor that runs after the thread's reader slot went back count
// on the thread's stripe: a wait meanwhile waits for them, and they leave nothing counted behind.
TEST(CallsInFlightTest, CallsAtTheThreadsEndAreWaitedForAndLeaveNothingCounted) {
    std::future_status whileInside = std::future_status::ready;
    test::runLateAtThreadEnd([] { const CallsInFlight::Call call; },
                             [&whileInside] {
                                 std::future<void> waited;
                                 {
                                     const CallsInFlight::Call outer;
                                     const CallsInFlight::Call nested;
                                     waited = std::async(std::launch::async, [] { CallsInFlight::waitForOthers(); });
                                     whileInside = waited.wait_for(50ms);
                                 }
                                 waited.wait();
                             });
    EXPECT_EQ(whileInside, std::future_status::timeout) << "the ending thread is inside its calls";
    std::future<void> after = std::async(std::launch::async, [] { CallsInFlight::waitForOthers(); });
    EXPECT_EQ(after.wait_for(30s), std::future_status::ready);
}

// Closing is for the rest of the process, so it runs in a child process of its own: the close
// waits for the call admitted before, and every call after it fails without running its work.
TEST(CallsInFlightDeathTest, AfterTheCloseAtExitEveryCallFailsAtItsBoundary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::future<void> closed;
            {
                CallingThread admitted;
                closed = std::async(std::launch::async, [] { CallsInFlight::closeForGood(); });
                if (closed.wait_for(50ms) != std::future_status::timeout) {
                    std::exit(1);
                }
            }
            closed.wait();
            bool ran = false;
            const int result = guardedCall(-1, [&ran] {
                ran = true;
                return 0;
            });
            guardedCall([&ran] { ran = true; });
            std::exit(result == -1 && !ran ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// A forked child has only the thread that forked: the calls its parent's other threads were
// inside never end there, and a parent thread waiting for them held the wait's lock at the fork.
// The child's own wait (its term, its exit) waits for neither. The child runs no test framework:
// it reports by its exit status, and the parent kills it when it has not ended within the bound
// (a correctness bound, far above the milliseconds it takes on a loaded machine).
TEST(CallsInFlightTest, AForkedChildWaitsForNoneOfItsParentsCallsNorTheirWaiter) {
    CallingThread parentsCall;
    std::promise<void> waiting;
    std::thread waiter([&waiting] {
        waiting.set_value();
        CallsInFlight::waitForOthers();
    });
    waiting.get_future().wait();
    // Most likely inside the wait by now, holding its lock; the test is sound either way.
    std::this_thread::sleep_for(20ms);

    const pid_t child = fork();
    if (child == 0) {
        { const CallsInFlight::Call own; }
        CallsInFlight::waitForOthers();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the child waited for its parent's threads";
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    parentsCall.leave();
    waiter.join();
}

}  // namespace
}  // namespace sdk
}  // namespace vln
