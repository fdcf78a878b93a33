#include "agent/concurrency/ForkGate.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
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

// Runs what may hang in a child of its own, ended by the watchdog if it does; whether it
// returned true.
bool holdsInAChild(const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(kChildWatchdogSeconds);
        ::_exit(body() ? 0 : 1);
    }
    return endedWell(child);
}

void waitFor(const std::atomic<bool>& flag) {
    while (!flag) {
        std::this_thread::yield();
    }
}

double cpuSecondsOf(std::thread& thread) {
    clockid_t clock;
    timespec used{};
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
        return -1;
    }
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Forks; the child answers one character of what it sees, through a pipe rather than its exit
// status: ThreadSanitizer fails a child whose copies of the parent's threads ended unjoined. 0 when
// no answer came.
template <typename Question>
char forkAndAsk(Question question) {
    int seen[2];
    if (::pipe(seen) != 0) {
        return 0;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const char saw = question();
        ::_exit(::write(seen[1], &saw, 1) == 1 ? 0 : 1);
    }
    ::close(seen[1]);
    char saw = 0;
    if (pid < 0 || ::read(seen[0], &saw, 1) != 1) {
        saw = 0;
    }
    ::close(seen[0]);
    int status = 0;
    if (pid > 0) {
        ::waitpid(pid, &status, 0);
    }
    return saw;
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
        // Gives a fork that did not wait every chance to copy the process while still inside: as a
        // thread the scheduler keeps from running for a while on a loaded machine, which the fork
        // waits for however long that lasts.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = true;
    });
    while (!inside) {
        std::this_thread::yield();
    }
    forking = true;
    const char saw = forkAndAsk([&] { return left ? 'l' : 'i'; });
    writer.join();
    EXPECT_EQ(saw, 'l') << "the fork copied the process while a thread was inside the gate";
}

// A thread inside two gates steps out of both while it waits (as an OpenSSL call that waits for a
// trust read): a fork does not wait for it, so its child finds nobody inside and keeps its core
// (a fork that had waited would have given up after 2 s and its child refused the core); back in,
// the thread sleeps while a fork is under way.
TEST(ForkGateTest, AThreadOutOfItsGatesIsNotWaitedForAndComesBackInOnceTheForkReturned) {
    std::atomic<bool> out{false};
    std::atomic<bool> release{false};
    std::atomic<bool> backIn{false};
    std::thread waiter([&] {
        const ForkGate outer;
        const ForkGate inner;
        {
            const ForkGate::Outside outside;
            out = true;
            waitFor(release);
        }
        backIn = true;
    });
    waitFor(out);
    const char saw = forkAndAsk([] { return ForkGate::coreUsable() ? 'u' : 'r'; });
    EXPECT_EQ(saw, 'u') << "the fork waited for a thread out of its gates";
    ForkGate::closeForFork();
    release = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(backIn) << "the thread came back in while a fork was under way";
    ForkGate::openInParent();
    waiter.join();
    EXPECT_TRUE(backIn);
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

// Runs functions on a thread of its own, one at a time, each to its end before run returns.
class OtherThread {
public:
    OtherThread() : thread_([this] { serve(); }) {}
    ~OtherThread() {
        run({});
        thread_.join();
    }
    OtherThread(const OtherThread&) = delete;
    OtherThread& operator=(const OtherThread&) = delete;

    // An empty function ends the thread.
    void run(std::function<void()> work) {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ = std::move(work);
        pending_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !pending_; });
    }

private:
    void serve() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return pending_; });
            const std::function<void()> work = std::move(work_);
            if (work) {
                work();
            }
            pending_ = false;
            changed_.notify_all();
            if (!work) {
                return;
            }
        }
    }

    // Guards work_ and pending_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> work_;
    bool pending_ = false;
    std::thread thread_;
};

// Two threads' forks may be between their prepare and parent steps at once (the C library runs
// each handler outside its own lock): the gate opens again only when the last of them returned
// in the parent, and at once in a child, where the only thread's fork has returned. The first
// fork's steps run on this thread, the second's on another.
TEST(ForkGateTest, TheGateStaysClosedUntilTheLastForkUnderWayReturned) {
    enum Step { kPrepare, kParent, kChild };
    struct ForkStep {
        int fork;
        Step step;
    };
    struct Case {
        const char* what;
        std::vector<ForkStep> steps;
        std::vector<bool> closedAfter;
    };
    const Case cases[] = {
        {"one fork", {{0, kPrepare}, {0, kParent}}, {true, false}},
        {"two forks, returned in the order they began",
         {{0, kPrepare}, {1, kPrepare}, {0, kParent}, {1, kParent}},
         {true, true, true, false}},
        {"two forks, returned in the other order",
         {{0, kPrepare}, {1, kPrepare}, {1, kParent}, {0, kParent}},
         {true, true, true, false}},
        {"the child of the first of two forks", {{0, kPrepare}, {1, kPrepare}, {0, kChild}}, {true, true, false}},
    };
    for (const Case& c : cases) {
        OtherThread other;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto step = [&c, i] {
                switch (c.steps[i].step) {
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
            };
            if (c.steps[i].fork == 0) {
                step();
            } else {
                other.run(step);
            }
            EXPECT_EQ(c.closedAfter[i], ForkGate::closed()) << c.what << ", step " << i;
        }
        const ForkGate passes;
    }
}

// Two threads fork over and over while a third passes the gate all the while, staying inside as a
// log write inside the logging core's lock does. Whenever their forks overlap, the first to return
// would let the writer in before the second copied the process, and that child would find it
// inside with the gate open. The writer can always run, so no fork gives up on it.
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

// A thread arriving at the gate that this thread closed as a fork's prepare step does.
struct ArrivalAtClosedGate {
    ArrivalAtClosedGate() {
        ForkGate::closeForFork();
        thread = std::thread([this] {
            arrived = true;
            const ForkGate gate;
            passed = true;
        });
        waitFor(arrived);
    }
    ArrivalAtClosedGate(const ArrivalAtClosedGate&) = delete;
    ArrivalAtClosedGate& operator=(const ArrivalAtClosedGate&) = delete;

    // Opens the gate as the fork's parent step does; whether the thread then passed.
    bool openAndPass() {
        ForkGate::openInParent();
        thread.join();
        return passed;
    }

    std::atomic<bool> arrived{false};
    std::atomic<bool> passed{false};
    std::thread thread;
};

// A thread that arrives while a fork is under way sleeps in the kernel until the gate opens: over
// 200 ms at the closed gate it uses next to no processor time (measured: under 1 ms; a thread
// that spun there would use most of the 200 ms).
TEST(ForkGateTest, AThreadAtTheClosedGateSleepsUntilItOpens) {
    ArrivalAtClosedGate arrival;
    const double before = cpuSecondsOf(arrival.thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double used = cpuSecondsOf(arrival.thread) - before;
    EXPECT_FALSE(arrival.passed);
    EXPECT_TRUE(arrival.openAndPass());
    EXPECT_GE(before, 0);
    EXPECT_LT(used, 0.05) << "seconds of processor time used while waiting 0.2 s at the gate";
}

// The handlers that run between the fork's prepare step and its parent or child step (the host's,
// registered before the library loaded, and in the child the ones before the child's step) run on
// the forking thread, which passes its own gate, inside or not when it forked.
TEST(ForkGateTest, TheForkingThreadPassesItsOwnGateBetweenItsSteps) {
    const auto passesBetween = [](void (*open)()) {
        return holdsInAChild([open] {
            ForkGate::closeForFork();
            { const ForkGate gate; }
            {
                const ForkGate outer;
                const ForkGate inner;
            }
            open();
            const ForkGate after;
            return !ForkGate::closed();
        });
    };
    EXPECT_TRUE(passesBetween(ForkGate::openInParent)) << "prepare to parent";
    EXPECT_TRUE(passesBetween(ForkGate::openInChild)) << "prepare to child";
    EXPECT_TRUE(holdsInAChild([] {
        const ForkGate outside;
        ForkGate::closeForFork();
        { const ForkGate inside; }
        ForkGate::openInParent();
        return true;
    })) << "forked from inside";
}

std::atomic<int> forksFromSignals{0};

void forkFromSignalHandler(int) {
    const int savedErrno = errno;
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    if (child > 0 && ::waitpid(child, nullptr, 0) == child) {
        forksFromSignals.fetch_add(1);
    }
    errno = savedErrno;
}

// Sends the thread the signal whose handler forks and waits for that fork to have returned.
void forkOn(std::thread& thread) {
    const int before = forksFromSignals.load();
    ::pthread_kill(thread.native_handle(), SIGUSR1);
    while (forksFromSignals.load() == before) {
        std::this_thread::yield();
    }
}

// A signal handler's fork on a thread that was inside the gate, waiting at the closed gate, or
// anywhere while passing it over and over completes: it never waits for its own thread. Each
// case runs in a child of its own, which the watchdog ends if a fork hangs.
TEST(ForkGateTest, AForkFromASignalHandlerCompletesWhateverItsThreadWasDoingAtTheGate) {
    struct sigaction action {};
    action.sa_handler = forkFromSignalHandler;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
    EXPECT_TRUE(holdsInAChild([] {
        std::atomic<bool> inside{false};
        std::atomic<bool> release{false};
        std::thread writer([&] {
            const ForkGate gate;
            inside = true;
            waitFor(release);
        });
        waitFor(inside);
        forkOn(writer);
        release = true;
        writer.join();
        return true;
    })) << "inside";
    EXPECT_TRUE(holdsInAChild([] {
        ArrivalAtClosedGate arrival;
        // Gives the thread time to fall asleep at the gate.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        forkOn(arrival.thread);
        const bool waitedThroughTheFork = !arrival.passed;
        return arrival.openAndPass() && waitedThroughTheFork;
    })) << "waiting at the closed gate";
    EXPECT_TRUE(holdsInAChild([] {
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop) {
                const ForkGate gate;
            }
        });
        for (int i = 0; i < 50; ++i) {
            forkOn(writer);
        }
        stop = true;
        writer.join();
        return true;
    })) << "passing over and over";
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGUSR1, &action, nullptr);
}

// Stops a thread of this process as a debugger does, from a tracing process of its own (a thread
// cannot trace one of its own process), until the object ends; the tracer is forked when the
// object is made, before any thread is inside the gate, so that the fork waits for nobody.
class TracerStop {
public:
    TracerStop() {
        int request[2];
        int answer[2];
        if (::pipe(request) != 0 || ::pipe(answer) != 0) {
            return;
        }
        tracer_ = ::fork();
        if (tracer_ == 0) {
            ::close(request[1]);
            ::close(answer[0]);
            pid_t thread = 0;
            char stopped = 'n';
            if (::read(request[0], &thread, sizeof(thread)) == sizeof(thread) &&
                ::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) == 0 &&
                ::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) == 0 &&
                ::waitpid(thread, nullptr, __WALL) == thread) {
                stopped = 'y';
            }
            const bool told = ::write(answer[1], &stopped, 1) == 1;
            // Until the request's end closes: the tracer's end lets the thread go on.
            char any = 0;
            while (::read(request[0], &any, 1) > 0) {
            }
            ::_exit(told ? 0 : 1);
        }
        ::close(request[0]);
        ::close(answer[1]);
        request_ = request[1];
        answer_ = answer[0];
    }
    ~TracerStop() {
        ::close(request_);
        ::close(answer_);
        if (tracer_ > 0) {
            ::waitpid(tracer_, nullptr, 0);
        }
    }
    TracerStop(const TracerStop&) = delete;
    TracerStop& operator=(const TracerStop&) = delete;

    // Whether the thread was stopped.
    bool stop(pid_t thread) {
        char stopped = 0;
        return tracer_ > 0 && ::write(request_, &thread, sizeof(thread)) == sizeof(thread) &&
               ::read(answer_, &stopped, 1) == 1 && stopped == 'y';
    }

private:
    pid_t tracer_ = -1;
    int request_ = -1;
    int answer_ = -1;
};

// Whether a process may trace another of its user's, which a sandbox may forbid.
bool tracingAllowed() {
    return holdsInAChild([] {
        std::optional<TracerStop> tracer(std::in_place);
        std::atomic<pid_t> id{0};
        std::atomic<bool> release{false};
        std::thread thread([&] {
            id = static_cast<pid_t>(::syscall(SYS_gettid));
            waitFor(release);
        });
        while (id.load() == 0) {
            std::this_thread::yield();
        }
        const bool stopped = tracer->stop(id.load());
        release = true;
        // The tracer's end lets the thread go on.
        tracer.reset();
        thread.join();
        return stopped;
    });
}

// A fork waits for every other thread inside that can run, however long; it gives up only on a
// thread that cannot leave, one stopped by a tracer, and does not wait at all when its own thread
// was inside: in the child such a fork leaves, no pass admits anyone to the core, as its locks may
// be held there for ever; in the parent, and in the child of a fork that found nobody inside,
// passes go on. The steps run on this thread as a fork's would, each case in a child of its own.
TEST(ForkGateTest, AChildRefusesTheCoreWhenItsForkMayHaveFoundAThreadInside) {
    struct Case {
        const char* what;
        bool forkingThreadInside;
        bool otherThreadStoppedInside;
        void (*open)();
        bool passesAfter;
    };
    const Case cases[] = {
        {"nobody inside, child", false, false, ForkGate::openInChild, true},
        {"forking thread inside, child", true, false, ForkGate::openInChild, false},
        {"another thread stopped inside, child", false, true, ForkGate::openInChild, false},
        {"another thread stopped inside, parent", false, true, ForkGate::openInParent, true},
        {"forking thread inside, parent", true, false, ForkGate::openInParent, true},
    };
    const bool tracing = tracingAllowed();
    for (const Case& c : cases) {
        if (c.otherThreadStoppedInside && !tracing) {
            std::printf("skipped, as this process may not trace another: %s\n", c.what);
            continue;
        }
        EXPECT_TRUE(holdsInAChild([&c] {
            std::optional<TracerStop> tracer;
            std::atomic<pid_t> id{0};
            std::atomic<bool> release{false};
            std::thread stopped;
            if (c.otherThreadStoppedInside) {
                tracer.emplace();
                stopped = std::thread([&] {
                    const ForkGate gate;
                    id = static_cast<pid_t>(::syscall(SYS_gettid));
                    waitFor(release);
                });
                while (id.load() == 0) {
                    std::this_thread::yield();
                }
                if (!tracer->stop(id.load())) {
                    release = true;
                    stopped.join();
                    return false;
                }
            }
            bool passed = false;
            {
                std::optional<ForkGate> interrupted;
                if (c.forkingThreadInside) {
                    interrupted.emplace();
                }
                ForkGate::closeForFork();
                c.open();
                const ForkGate outer;
                const ForkGate inner;
                passed = outer.passed() && inner.passed();
            }
            const ForkGate later;
            const bool passesAfter = later.passed();
            release = true;
            tracer.reset();
            if (stopped.joinable()) {
                stopped.join();
            }
            return passed == c.passesAfter && passesAfter == c.passesAfter && ForkGate::coreUsable() == c.passesAfter;
        })) << c.what;
    }
}

std::atomic<int> childPassedTheGate{-1};

void forkAndPassTheGateInTheChild(int) {
    const int savedErrno = errno;
    const pid_t child = ::fork();
    if (child == 0) {
        const ForkGate gate;
        ::_exit(gate.passed() ? 1 : 0);
    }
    int status = 0;
    const bool ended = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status);
    childPassedTheGate.store(ended ? WEXITSTATUS(status) : 2);
    errno = savedErrno;
}

// A signal handler's fork on a thread inside the gate that holds a lock, as a console sink's, that
// another thread inside waits for: the fork waits for neither, and in the child, where that lock
// stays held, the gate refuses to let anyone at the core.
TEST(ForkGateTest, AForkFromASignalHandlerInsideWaitsForNoThreadInsideAndItsChildRefuses) {
    struct sigaction action {};
    action.sa_handler = forkAndPassTheGateInTheChild;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
    EXPECT_TRUE(holdsInAChild([] {
        std::mutex sinkLock;
        std::atomic<bool> holding{false};
        std::atomic<bool> release{false};
        std::atomic<bool> waiting{false};
        std::thread interrupted([&] {
            const ForkGate gate;
            const std::lock_guard<std::mutex> lock(sinkLock);
            holding = true;
            waitFor(release);
        });
        waitFor(holding);
        std::thread other([&] {
            const ForkGate gate;
            waiting = true;
            const std::lock_guard<std::mutex> lock(sinkLock);
        });
        waitFor(waiting);
        ::pthread_kill(interrupted.native_handle(), SIGUSR1);
        while (childPassedTheGate.load() < 0) {
            std::this_thread::yield();
        }
        release = true;
        interrupted.join();
        other.join();
        return childPassedTheGate.load() == 0;
    }));
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGUSR1, &action, nullptr);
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
