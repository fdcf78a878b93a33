// The whole agent over HTTPS with the machine's default trust in the way: the TLS library skips
// a default trust file it cannot read, and the controller's configured trust decides; the
// trust is read where no host call waits for it.

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "agent/trust/ControllerTrust.h"
#include "agent/trust/TrustFiles.h"
#include "sdk/Context.h"
#include "tests/sdk/StandInAgentFixture.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TextOf.h"
#include "tests/support/ThreadCount.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kRegistrationBoundMs = 60000;
// A call held up by a trust read that never returns would wait until the read gives up.
constexpr milliseconds kLongestCallBesideAStuckRead{milliseconds(agent::trust::ControllerTrust::kDefaultReadBound) / 2};
// With the thread sanitizer on a loaded machine, while the TLS library reads a trust, the agent's
// threads stall for seconds where they wait for nothing (one log line under the agent lock: 3 s):
// a host call's time there says nothing about what it waited for.
constexpr bool kHostCallsTimed = !VLN_THREAD_SANITIZER;
// What the host waits in a term that has no exchange to wait for (no flush), however loaded the
// machine: well below what the header promises.
constexpr milliseconds kTermBound{5000};

using TrustWholeAgentTest = StandInAgentTest;

TEST_F(TrustWholeAgentTest, RegistersOverHttpsWhileSslCertFileNamesADirectory) {
    TestCertificates certificates;
    ControllerStandIn controller{certificates.server()};
    answerAsTheController(controller);
    const EnvironmentVariable defaultTrustFile("SSL_CERT_FILE", certificates.directory());
    vln_config_set_controller_host(config_, controller.host().c_str());
    vln_config_set_controller_port(config_, controller.port());
    vln_config_set_controller_use_ssl(config_, 1);
    vln_config_set_controller_certificate_file(config_, certificates.caFile().c_str());

    ASSERT_EQ(vln_sdk_init(config_), 0);

    EXPECT_TRUE(sdk::getGlobalContext().waitUntilReady(kRegistrationBoundMs));
    ASSERT_GE(controller.requestCount(), 1u);
    EXPECT_EQ(controller.requests().front().path(), kFirstConfigPath);
}

// The thread's voluntary context switches so far: it went to sleep, waiting for something.
long sleepsOfThisThread() {
    struct rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// A host thread that begins and ends a transaction every millisecond, timing each pair of calls.
// A call the scheduler merely preempted (a loaded machine) is not one that waited: what counts is
// the longest call during which the thread went to sleep, as on a lock held elsewhere.
class HostCaller {
public:
    HostCaller()
        : thread_([this] {
              while (!stop_.load()) {
                  const long sleeps = sleepsOfThisThread();
                  const auto start = steady_clock::now();
                  vln_bt_end(vln_bt_begin("checkout", nullptr));
                  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - start);
                  longest_ = std::max(longest_, took);
                  if (sleepsOfThisThread() != sleeps) {
                      longestWaiting_ = std::max(longestWaiting_, took);
                      ++waiting_;
                  }
                  ++calls_;
                  std::this_thread::sleep_for(milliseconds(1));
              }
          }) {}
    ~HostCaller() { stop(); }

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Once stopped.
    std::chrono::microseconds longestWaiting() const { return longestWaiting_; }
    std::string figures() const {
        char text[160];
        std::snprintf(text, sizeof text, "%ld host calls, the longest %lld us; %ld went to sleep, the longest %lld us",
                      calls_.load(), static_cast<long long>(longest_.count()), waiting_,
                      static_cast<long long>(longestWaiting_.count()));
        return text;
    }
    long calls() const { return calls_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::chrono::microseconds longest_{0};
    std::chrono::microseconds longestWaiting_{0};
    std::atomic<long> calls_{0};
    long waiting_ = 0;
    std::thread thread_;
};

struct Transport {
    const char* what;
    bool tls;
};

class HostCallsDuringExchangesTest : public StandInAgentTest, public testing::WithParamInterface<Transport> {};

// The calls the host makes while an exchange is held: a call that waited for the exchange would
// wait until the hold ends, which the test ends only once they are made or the bound has passed.
constexpr long kCallsWhileHeld = 20;
constexpr std::chrono::seconds kHoldBound{30};

// True once the host has made kCallsWhileHeld more calls; false when the bound passes first.
bool hostCallsOn(const HostCaller& host) {
    const long target = host.calls() + kCallsWhileHeld;
    const auto deadline = steady_clock::now() + kHoldBound;
    while (host.calls() < target && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    return host.calls() >= target;
}

// Holds every read of one trust file's bytes, on the reading thread, until released (at the
// latest when it goes out of scope, so that a failed test's term meets no held read).
class TrustReadHold {
public:
    explicit TrustReadHold(std::string file) {
        s_file = std::move(file);
        s_released.store(false);
        s_holding.store(0);
        agent::trust::setTrustFileReadHook(hold);
    }
    ~TrustReadHold() {
        release();
        while (s_holding.load() != 0) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        agent::trust::setTrustFileReadHook(nullptr);
    }
    TrustReadHold(const TrustReadHold&) = delete;
    TrustReadHold& operator=(const TrustReadHold&) = delete;

    // True once a read is held; false when the bound passes first.
    bool waitUntilHolding() const {
        const auto deadline = steady_clock::now() + kHoldBound;
        while (s_holding.load() == 0 && steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        return s_holding.load() != 0;
    }
    void release() { s_released.store(true); }

private:
    static void hold(const std::string& path) {
        if (path != s_file) {
            return;
        }
        s_holding.fetch_add(1);
        while (!s_released.load()) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        s_holding.fetch_sub(1);
    }
    // Set before the hook is, read by the reading threads only while it is.
    static inline std::string s_file;
    static inline std::atomic<bool> s_released{false};
    static inline std::atomic<int> s_holding{0};
};

// The agent registers while the host calls, its exchanges held where each takes longest: over
// HTTPS in the read of the machine's default trust (the set-up of its TLS context), then each at
// the controller until it answers. The host calls on while they are held: neither the set-up
// (name lookup, connection, TLS context, trust) nor the wait for an answer holds a host call.
TEST_P(HostCallsDuringExchangesTest, HostCallsGoOnWhileAnExchangeIsHeld) {
    // The registration, and the registration of the transaction the host's calls begin.
    constexpr std::size_t kExchanges = 2;
    TestCertificates certificates;
    ControllerStandIn secure{certificates.server()};
    ControllerStandIn& controller = GetParam().tls ? secure : standIn_;
    const auto answers = std::make_shared<StandInGate>();
    answerAsTheController(controller, answers);
    // The machine's default trust, as a host sets it up to reach its controller: the system's
    // bundle and the controller's CA.
    const std::string bundle = certificates.directory() + "/bundle.pem";
    std::ofstream(bundle) << readFile("/etc/ssl/certs/ca-certificates.crt") << readFile(certificates.caFile());
    const EnvironmentVariable defaultTrustFile("SSL_CERT_FILE", bundle);
    TrustReadHold trustRead(bundle);
    vln_config_set_controller_host(config_, controller.host().c_str());
    vln_config_set_controller_port(config_, controller.port());
    vln_config_set_controller_use_ssl(config_, GetParam().tls ? 1 : 0);
    vln_config_set_init_timeout_ms(config_, 0);
    // Each call's own TRACE lines are not what is measured.
    vln_config_set_logging_min_level(config_, VLN_LOG_LEVEL_INFO);

    ASSERT_EQ(vln_sdk_init(config_), 0);
    HostCaller host;
    if (GetParam().tls) {
        EXPECT_TRUE(trustRead.waitUntilHolding()) << "no read of the default trust";
        EXPECT_TRUE(hostCallsOn(host)) << "while the trust is read: " << host.figures();
    }
    trustRead.release();
    EXPECT_TRUE(answers->waitUntilHolding(1, kHoldBound)) << "no exchange reached the controller";
    EXPECT_TRUE(hostCallsOn(host)) << "while the controller answers: " << host.figures();
    answers->release();
    const bool exchanged = controller.waitForRequests(kExchanges, kHoldBound);
    host.stop();
    vln_sdk_term();

    ASSERT_TRUE(exchanged) << controller.requestCount() << " exchanges";
    std::printf("%s: %zu exchanges; %s\n", GetParam().what, controller.requestCount(), host.figures().c_str());
}

const Transport kTransports[] = {{"https", true}, {"http", false}};

INSTANTIATE_TEST_SUITE_P(Transports, HostCallsDuringExchangesTest, testing::ValuesIn(kTransports),
                         [](const testing::TestParamInfo<Transport>& info) { return std::string(info.param.what); });

// The threads of the process inside open() (openat, 257 on this platform) now.
std::vector<std::string> threadsInOpen() {
    std::vector<std::string> inOpen;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream syscall(task.path() / "syscall");
        std::string number;
        if (syscall >> number && number == "257") {
            inOpen.push_back(task.path().filename().string());
        }
    }
    return inOpen;
}

// True once a thread has stayed inside open() for a while (the read of a pipe nobody writes);
// false when none has within the bound.
bool aReadIsStuck() {
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> before;
    while (steady_clock::now() < deadline) {
        const std::vector<std::string> now = threadsInOpen();
        for (const std::string& thread : now) {
            if (std::find(before.begin(), before.end(), thread) != before.end()) {
                return true;
            }
        }
        before = now;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
}

struct StuckTrust {
    const char* what;
    // Makes the pipe nobody writes where the trust is read, in the folder; returns its path.
    std::string (*place)(const std::string& folder, const TestCertificates& certificates, vln_config* config);
};

// The name a hashed directory gives the CA of the test's server.
std::string hashedNameOfTheCa(const TestCertificates& certificates) {
    std::string name;
    for (const auto& entry : std::filesystem::directory_iterator(certificates.caDirectory())) {
        name = entry.path().filename().string();
    }
    return name;
}

const StuckTrust kStuckTrusts[] = {
    {"SSL_CERT_FILE",
     [](const std::string& folder, const TestCertificates&, vln_config*) {
         const std::string fifo = folder + "/default.pem";
         ::setenv("SSL_CERT_FILE", fifo.c_str(), 1);
         return fifo;
     }},
    {"the configured certificate file",
     [](const std::string& folder, const TestCertificates&, vln_config* config) {
         const std::string fifo = folder + "/configured.pem";
         vln_config_set_controller_certificate_file(config, fifo.c_str());
         return fifo;
     }},
    {"an entry of the configured hashed directory",
     [](const std::string& folder, const TestCertificates& certificates, vln_config* config) {
         vln_config_set_controller_certificate_dir(config, folder.c_str());
         return folder + "/" + hashedNameOfTheCa(certificates);
     }},
};

void PrintTo(const StuckTrust& stuck, std::ostream* out) { *out << stuck.what; }

class StuckTrustReadTest : public StandInAgentTest, public testing::WithParamInterface<StuckTrust> {};

// A trust read that never returns (a pipe nobody writes, as a network file system that hangs)
// costs its exchange alone: the host's calls go on, term returns, the log names the file, and
// the process exits normally while the read is still stuck.
TEST_P(StuckTrustReadTest, CostsOnlyItsExchange) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TestCertificates certificates;
            ControllerStandIn controller{certificates.server()};
            answerAsTheController(controller);
            const std::string folder = certificates.directory() + "/stuck";
            std::filesystem::create_directory(folder);
            const std::string fifo = GetParam().place(folder, certificates, config_);
            if (::mkfifo(fifo.c_str(), 0600) != 0) {
                std::_Exit(2);
            }
            vln_config_set_controller_host(config_, controller.host().c_str());
            vln_config_set_controller_port(config_, controller.port());
            vln_config_set_controller_use_ssl(config_, 1);
            vln_config_set_init_timeout_ms(config_, 0);
            vln_config_set_logging_min_level(config_, VLN_LOG_LEVEL_INFO);
            if (vln_sdk_init(config_) != 0) {
                std::_Exit(3);
            }
            HostCaller host;
            // The first exchange is on its way and stuck in its read; the host calls on.
            const bool stuck = aReadIsStuck();
            host.stop();
            if (!stuck) {
                std::_Exit(7);
            }
            const auto termStart = steady_clock::now();
            vln_sdk_term();
            const auto term = steady_clock::now() - termStart;
            const std::string log = readFile(logDirectory_.file("shop-web-web-1.0.log"));
            std::fprintf(stderr, "%s; term %lld ms\n", host.figures().c_str(),
                         static_cast<long long>(std::chrono::duration_cast<milliseconds>(term).count()));
            if ((kHostCallsTimed && host.longestWaiting() >= kLongestCallBesideAStuckRead) || host.calls() < 10) {
                std::_Exit(4);
            }
            if (term >= kTermBound) {
                std::_Exit(5);
            }
            if (log.find(fifo) == std::string::npos) {
                std::fprintf(stderr, "%s\n", log.c_str());
                std::_Exit(6);
            }
            if (VLN_THREAD_SANITIZER) {
                // OpenSSL's exit frees what the stuck read's thread keeps in it (its error queue,
                // when the read had read another file before), unordered in the sanitizer's eyes
                // against that thread, since the library is uninstrumented; the other builds exit.
                std::_Exit(0);
            }
            // Returning from main: the exit handlers run, and nothing waits for the stuck read.
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Places, StuckTrustReadTest, testing::ValuesIn(kStuckTrusts));

// The controller stand-in over HTTPS, the first registration not awaited by the init.
void toTheSecureController(vln_config* config, const ControllerStandIn& controller) {
    vln_config_set_controller_host(config, controller.host().c_str());
    vln_config_set_controller_port(config, controller.port());
    vln_config_set_controller_use_ssl(config, 1);
    vln_config_set_init_timeout_ms(config, 0);
}

// The host's trust setting a file of the machine's bundle and the controller's CA, as a host sets
// it up to reach its controller; returns its path.
std::string defaultBundleWithTheCa(const TestCertificates& certificates, const std::string& extra) {
    const std::string bundle = certificates.directory() + "/bundle.pem";
    std::ofstream(bundle) << readFile("/etc/ssl/certs/ca-certificates.crt") << extra << readFile(certificates.caFile());
    return bundle;
}

// The first read of the held file's bytes waits in the hook until the process's exit has begun
// (OpenSSL's shutdown runs the handler below), then goes on; the handler returns, and OpenSSL
// frees its state, once the read has left the hook.
struct HeldRead {
    std::string file;
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::atomic<bool> left{false};
};
HeldRead* s_heldRead = nullptr;

void holdTheFirstRead(const std::string& path) {
    if (path != s_heldRead->file || s_heldRead->held.exchange(true)) {
        return;
    }
    while (!s_heldRead->released.load()) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    s_heldRead->left.store(true);
}

void releaseTheHeldReadAtExit() {
    s_heldRead->released.store(true);
    while (!s_heldRead->left.load()) {
        std::this_thread::sleep_for(milliseconds(1));
    }
}

// A host returns from main while a trust read is inside OpenSSL's parsing of the bundle, held in
// a read of the file's bytes until the process's exit began: the read never returns into OpenSSL
// once it is being freed (the address sanitizer would see it touch freed memory), and the process
// exits normally.
TEST_F(TrustWholeAgentTest, AHostExitsWhileATrustReadIsInsideOpenSslsParsing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TestCertificates certificates;
            ControllerStandIn controller{certificates.server()};
            answerAsTheController(controller);
            s_heldRead = new HeldRead;
            s_heldRead->file = defaultBundleWithTheCa(certificates, "");
            ::setenv("SSL_CERT_FILE", s_heldRead->file.c_str(), 1);
            agent::trust::setTrustFileReadHook(holdTheFirstRead);
            // Before the library's own steps in OpenSSL's shutdown, which runs them last first.
            if (OPENSSL_atexit(releaseTheHeldReadAtExit) != 1) {
                std::_Exit(2);
            }
            toTheSecureController(config_, controller);
            if (vln_sdk_init(config_) != 0) {
                std::_Exit(3);
            }
            const auto deadline = steady_clock::now() + std::chrono::seconds(30);
            while (!s_heldRead->held.load() && steady_clock::now() < deadline) {
                std::this_thread::sleep_for(milliseconds(1));
            }
            if (!s_heldRead->held.load()) {
                std::_Exit(4);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// A host's trust file of the machine's bundle and the controller's CA: the agent registers, and a
// later exchange does not read the file again (ClientTls.AChangedTrustFileIsReadAgain: once it
// changes, it does). What a large file costs is bench/TrustBench's.
TEST_F(TrustWholeAgentTest, ABundleIsReadOnceForTheExchangesThatFollow) {
    TestCertificates certificates;
    ControllerStandIn controller{certificates.server()};
    answerAsTheController(controller);
    const EnvironmentVariable defaultTrustFile("SSL_CERT_FILE", defaultBundleWithTheCa(certificates, ""));
    toTheSecureController(config_, controller);

    ASSERT_EQ(vln_sdk_init(config_), 0);
    ASSERT_TRUE(sdk::getGlobalContext().waitUntilReady(kRegistrationBoundMs))
        << readFile(logDirectory_.file("shop-web-web-1.0.log"));
    const std::uint64_t readsOnceRegistered = agent::trust::trustFilesOpened();
    const std::size_t exchanges = controller.requestCount();
    // The transaction's name is registered by an exchange of its own.
    vln_bt_end(vln_bt_begin("checkout", nullptr));
    const bool exchanged = controller.waitForRequests(exchanges + 1, std::chrono::seconds(30));
    const std::uint64_t readsAfter = agent::trust::trustFilesOpened();
    vln_sdk_term();

    ASSERT_TRUE(exchanged);
    EXPECT_EQ(readsAfter, readsOnceRegistered);
}

// Six init and term cycles with a default trust file that never gives its bytes (a pipe nobody
// writes): the stuck read is the process's one, each cycle's exchanges wait behind it, and no
// cycle leaves a thread more.
TEST_F(TrustWholeAgentTest, InitAndTermCyclesBesideAStuckReadAddNoThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TestCertificates certificates;
            ControllerStandIn controller{certificates.server()};
            answerAsTheController(controller);
            const std::string fifo = certificates.directory() + "/default.pem";
            if (::mkfifo(fifo.c_str(), 0600) != 0) {
                std::_Exit(2);
            }
            ::setenv("SSL_CERT_FILE", fifo.c_str(), 1);
            toTheSecureController(config_, controller);
            std::vector<std::size_t> threads;
            for (int cycle = 0; cycle < 6; ++cycle) {
                if (vln_sdk_init(config_) != 0) {
                    std::_Exit(3);
                }
                // The cycle's first exchange is on its way to the read.
                if (!aReadIsStuck()) {
                    std::_Exit(4);
                }
                vln_sdk_term();
                threads.push_back(threadsOfThisProcess());
            }
            for (const std::size_t count : threads) {
                std::fprintf(stderr, "%zu ", count);
            }
            std::fprintf(stderr, "threads after each term\n");
            std::_Exit(std::count(threads.begin(), threads.end(), threads.front()) == 6 ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vln
