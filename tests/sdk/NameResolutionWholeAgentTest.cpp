// The whole agent, on the system's time, while the name of its controller goes unanswered: before
// its registration, and after an outage that takes the controller and its name away at once. The
// host's threads serve requests and its main thread forks all the while; neither waits for the
// lookup under way, the process stays nearly idle, and term does not wait for it either. Init,
// which resolves the host's own name on the calling thread, waits no longer than resolv.conf's
// timeout for it; and a controller named only in the hosts file is reached when DNS, first in
// nsswitch.conf, fails.

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/Context.h"
#include "tests/sdk/StandInAgentFixture.h"
#include "tests/support/DnsStandIn.h"
#include "tests/support/Sanitizers.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

const char* const kControllerName = "controller.velanor.test";
const char* const kPaymentsBackend = "payments";
constexpr auto kWindow = 2s;
constexpr auto kForkPeriod = 200ms;
// Between two requests of a host thread: a host that serves requests, not one that spins. The
// requests' own processor time is part of the process's (at 20 ms under AddressSanitizer, 14% of
// a core after the outage).
constexpr auto kRequestPause = 50ms;
// The lookup of the unanswered name lasts resolv.conf's default time-outs, 5 s for each of two
// attempts: a fork, a call or a term that waited for it would take seconds, while each takes
// milliseconds even on a machine loaded to twice its cores beside two builds. The bounds catch
// a wait for the lookup, not slowness; the times are printed.
constexpr auto kLongestWait = 3s;
constexpr int kForksWithoutTheAgent = 5;
// Of the processor time of one core: the requests' own cost is 14% of a core under
// AddressSanitizer; a thread that spun while the lookup waited would take most of a core, or
// what a loaded machine leaves it.
constexpr double kMostCoreShare = 0.5;
constexpr auto kLongestTerm = 5s;
constexpr auto kLookupBound = 30s;
// resolv.conf's "timeout:1 attempts:1" here; an init that waited with the default time-out, 5 s,
// would reach the bound.
constexpr auto kLongestInit = 4s;
constexpr int kRegistrationWaitMs = 60000;

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The longest of the durations given to it from any thread.
class Longest {
public:
    void add(steady_clock::duration duration) {
        std::lock_guard<std::mutex> lock(mutex_);
        longest_ = std::max(longest_, duration);
    }
    steady_clock::duration get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return longest_;
    }

private:
    mutable std::mutex mutex_;  // guards longest_
    steady_clock::duration longest_{0};
};

template <typename Call>
auto timed(Longest& longest, Call call) {
    const auto started = steady_clock::now();
    auto result = call();
    longest.add(steady_clock::now() - started);
    return result;
}

// Two host threads, each serving requests with an exit call, timing every call of the library.
class HostThreads {
public:
    HostThreads() {
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { serve(); });
        }
    }
    ~HostThreads() { stop(); }

    void stop() {
        running_ = false;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    Longest longestCall;

private:
    void serve() {
        while (running_) {
            vln_bt_handle bt = timed(longestCall, [] { return vln_bt_begin("checkout", nullptr); });
            vln_exitcall_handle exitCall =
                timed(longestCall, [bt] { return vln_exitcall_begin(bt, kPaymentsBackend); });
            timed(longestCall, [exitCall] {
                vln_exitcall_end(exitCall);
                return 0;
            });
            timed(longestCall, [bt] {
                vln_bt_end(bt);
                return 0;
            });
            std::this_thread::sleep_for(kRequestPause);
        }
    }

    std::atomic<bool> running_{true};
    std::vector<std::thread> threads_;
};

struct Window {
    std::vector<steady_clock::duration> forks;
    double coreShare = 0;
};

// Forks every kForkPeriod for kWindow; each child ends at once. The processor time of the
// process leaves out the forking thread's, the forks' own cost (a page-table copy, milliseconds
// for a large process in a sandbox), which is no wait of the library.
steady_clock::duration timedFork() {
    const auto forking = steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    const auto took = steady_clock::now() - forking;
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    return took;
}

Window forkThroughWindow() {
    Window window;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF) - cpuSeconds(RUSAGE_THREAD);
    const auto started = steady_clock::now();
    while (steady_clock::now() - started < kWindow) {
        window.forks.push_back(timedFork());
        std::this_thread::sleep_for(kForkPeriod);
    }
    const double wall = std::chrono::duration<double>(steady_clock::now() - started).count();
    window.coreShare = (cpuSeconds(RUSAGE_SELF) - cpuSeconds(RUSAGE_THREAD) - cpuBefore) / wall;
    return window;
}

std::chrono::microseconds inMicroseconds(steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration);
}

class NameResolutionWholeAgentTest : public test::StandInAgentTest {
protected:
    void SetUp() override {
        StandInAgentTest::SetUp();
        // The kernel's own cost of forking this process, without the agent: a copy of its page
        // tables, tens of milliseconds for a large sanitized process on a loaded machine.
        for (int i = 0; i < kForksWithoutTheAgent; ++i) {
            longestForkWithoutTheAgent_ = std::max(longestForkWithoutTheAgent_, timedFork());
        }
        dns_.answer(kControllerName, {"127.0.0.1"});
        through_.emplace(dns_);
        vln_config_set_controller_host(config_, kControllerName);
        vln_config_set_logging_min_level(config_, VLN_LOG_LEVEL_INFO);
    }

    void initAndDeclareTheBackend() {
        ASSERT_EQ(vln_sdk_init(config_), 0);
        vln_backend_declare("HTTP", kPaymentsBackend);
        vln_backend_set_identifying_property(kPaymentsBackend, "HOST", "payments.velanor.test");
        ASSERT_EQ(vln_backend_add(kPaymentsBackend), 0);
    }

    // True once the name server has seen more queries than before, within the bound.
    bool lookupStartedAfter(std::size_t queries) const {
        const auto bound = steady_clock::now() + kLookupBound;
        while (dns_.queries() <= queries && steady_clock::now() < bound) {
            std::this_thread::sleep_for(5ms);
        }
        return dns_.queries() > queries;
    }

    // With a lookup of the silent name under way: forks, the host's calls and the process's
    // processor time through the window, then term.
    void expectNothingWaitsForTheLookup(std::size_t queriesBefore) {
        ASSERT_TRUE(lookupStartedAfter(queriesBefore)) << "the agent never looked its controller up";
        HostThreads host;
        const Window window = forkThroughWindow();
        host.stop();
        std::vector<steady_clock::duration> forks = window.forks;
        std::sort(forks.begin(), forks.end());
        ASSERT_FALSE(forks.empty());
        std::printf(
            "forks=%zu median=%lldus longest=%lldus (without the agent %lldus); longest call=%lldus; process CPU "
            "%.1f%% of a core\n",
            forks.size(), static_cast<long long>(inMicroseconds(forks[forks.size() / 2]).count()),
            static_cast<long long>(inMicroseconds(forks.back()).count()),
            static_cast<long long>(inMicroseconds(longestForkWithoutTheAgent_).count()),
            static_cast<long long>(inMicroseconds(host.longestCall.get()).count()), window.coreShare * 100);
        EXPECT_LT(forks.back(), longestForkWithoutTheAgent_ + kLongestWait) << "a fork waited";
        // ThreadSanitizer makes every instruction of the requests several times dearer: there the
        // requests' own cost, not a wait, decides the share (seen: 23% of a core beside another
        // test on two cores). The bound holds in the other builds.
        EXPECT_LT(host.longestCall.get(), kLongestWait) << "a call of the library waited";
        if (!VLN_THREAD_SANITIZER) {
            EXPECT_LT(window.coreShare, kMostCoreShare) << "the process was busy while it waited";
        }

        const auto terminating = steady_clock::now();
        vln_sdk_term();
        const auto term = steady_clock::now() - terminating;
        std::printf("term=%lldms\n", static_cast<long long>(inMicroseconds(term).count() / 1000));
        EXPECT_LT(term, kLongestTerm) << "term waited for the lookup";
    }

    test::DnsStandIn dns_;
    std::optional<test::LookupsThroughStandIn> through_;
    steady_clock::duration longestForkWithoutTheAgent_{0};
};

TEST_F(NameResolutionWholeAgentTest, BeforeRegistrationNothingWaitsForTheUnansweredName) {
    dns_.setSilent(true);
    ASSERT_NO_FATAL_FAILURE(initAndDeclareTheBackend());
    expectNothingWaitsForTheLookup(0);
}

TEST_F(NameResolutionWholeAgentTest, AfterTheControllerAndItsNameWentAwayNothingWaitsForTheName) {
    ASSERT_NO_FATAL_FAILURE(initAndDeclareTheBackend());
    ASSERT_TRUE(sdk::getGlobalContext().waitUntilReady(60000)) << "the agent never registered";
    dns_.setSilent(true);
    standIn_.stop();
    // The host's first requests give the agent objects to register, its next exchange.
    HostThreads registering;
    const std::size_t queries = dns_.queries();
    ASSERT_TRUE(lookupStartedAfter(queries)) << "the agent never looked its controller up again";
    registering.stop();
    expectNothingWaitsForTheLookup(queries);
}

}  // namespace
}  // namespace vln

namespace vln {
namespace {

TEST_F(NameResolutionWholeAgentTest, InitWaitsForTheHostsOwnNameNoLongerThanResolvConfsTimeout) {
    test::LookupFiles files;
    files.hosts = "127.0.0.1 localhost\n";
    files.resolvConfLines = "options timeout:1 attempts:1\n";
    through_.emplace(dns_, files);
    dns_.setSilent(true);
    vln_config_set_init_timeout_ms(config_, 0);
    const auto started = steady_clock::now();
    ASSERT_EQ(vln_sdk_init(config_), 0);
    const auto took = steady_clock::now() - started;
    std::printf("init=%lldms\n", static_cast<long long>(inMicroseconds(took).count() / 1000));
    EXPECT_LT(took, kLongestInit);
    EXPECT_GT(dns_.queries(), 0u) << "the host's own name was not asked of the server";
}

TEST_F(NameResolutionWholeAgentTest, AControllerNamedOnlyInTheHostsFileIsReachedWhenDnsFailsFirst) {
    test::LookupFiles files;
    files.hosts += std::string("127.0.0.1 ") + kControllerName + "\n";
    files.nsswitch = "hosts: dns files\n";
    files.resolvConfLines = "options timeout:1 attempts:1\n";
    through_.emplace(dns_, files);
    dns_.failAll(test::DnsFailure::kServerFailure);
    ASSERT_EQ(vln_sdk_init(config_), 0);
    EXPECT_TRUE(sdk::getGlobalContext().waitUntilReady(kRegistrationWaitMs)) << "the agent never registered";
    EXPECT_GT(dns_.queries(), 0u) << "DNS was not asked first";
}

}  // namespace
}  // namespace vln
