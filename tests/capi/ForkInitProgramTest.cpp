// C and C++ programs that fork while other threads hold or take locks, run as their own processes
// against the controller stand-in: each child's vln_sdk_init returns, whatever the parent's other
// threads were doing at the fork.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/capi/RunProgram.h"
#include "tests/support/ControllerAnswers.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestCertificates.h"

namespace vln {
namespace {

using test::ControllerStandIn;

// Another thread holds every mutex of the C++ runtime's pool for the atomic operations on shared
// pointers across the fork (fork_holding_pointer_locks.cpp): the child starts its agent, calls it
// and terms, and its logs hold the agent's start; a child that has not ended after 20 s fails.
// Only the holding thread runs beside the forking one, so no other thread holds the allocator's
// locks, AddressSanitizer's included, and the child starts its agent in every build.
TEST(ForkHoldingPointerLocksProgramTest, TheChildStartsItsAgent) {
    ControllerStandIn standIn;
    test::answerAsTheController(standIn);
    test::TempDirectory logs;
    const test::ProgramOutcome outcome = test::runProgramWithOutput(
        {VLN_CPP_FORK_HOLDING_POINTER_LOCKS_PROGRAM, standIn.host(), std::to_string(standIn.port()), logs.path()});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output, "child=0\n");
}

// The main thread starts and ends an agent ten times, each start waiting for the controller's
// answers, while another thread forks without pause (fork_in_time_zone.c); the program's own
// definitions of the C library's time-zone functions hold a stand-in of that library's lock 20 ms
// on each call from a thread of the library. No child finds it held (the library's threads call
// them only inside the fork gate), and each child's init returns. Under AddressSanitizer, whose
// allocator takes no part in fork, the children end once they checked the lock
// (ForkInitUnderLoadProgramTest).
void expectNoChildFindsTheTimeZoneLockHeld(const test::TlsServerFiles* tls, const std::string& caFile) {
    const char* const child = VLN_ADDRESS_SANITIZER ? "_exit" : "init";
    ControllerStandIn standIn(0, tls);
    test::answerAsTheController(standIn);
    test::TempDirectory logs;
    std::vector<std::string> arguments{
        VLN_C_FORK_IN_TIME_ZONE_PROGRAM, standIn.host(), std::to_string(standIn.port()), logs.path(), "20", child};
    if (!caFile.empty()) {
        arguments.push_back(caFile);
    }
    const test::ProgramOutcome outcome = test::runProgramWithOutput(arguments);
    std::printf("%s", outcome.output.c_str());
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("rounds=20 "), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find(" held=0 hung=0 failed=0 "), std::string::npos) << outcome.output;
}

TEST(ForkInTimeZoneProgramTest, NoChildFindsTheTimeZoneLockHeld) { expectNoChildFindsTheTimeZoneLockHeld(nullptr, ""); }

// The same over HTTPS: each agent's connections check the stand-in's certificate and its CA's,
// their dates included, on the HTTP workers, outside the fork gate, without the C library's clock.
TEST(ForkInTimeZoneProgramTest, NoChildFindsTheTimeZoneLockHeldDuringHttpsHandshakes) {
    const test::TestCertificates certificates;
    expectNoChildFindsTheTimeZoneLockHeld(&certificates.server(), certificates.caFile());
}

// AddressSanitizer's allocator takes no part in fork, and the parent's threads allocate all the time
// beside the handshakes: under it the children end once they checked the locks
// (ForkInitUnderLoadProgramTest).
const char* const childAfterChecks = VLN_ADDRESS_SANITIZER ? "_exit" : "init";

// The parent's agent reaches the stand-in over HTTPS, and but for the moment "stuck" so do six
// application contexts, one removed and added again every 20 ms, so that the HTTP workers set
// connections up and handshake all the time (fork_in_tls_locks.c); the program's own definitions of
// OpenSSL's lock functions count the library's threads holding one. Returns the program's line.
std::string forkBesideHandshakes(const std::string& forks, const char* moment, const char* child) {
    const test::TestCertificates certificates;
    ControllerStandIn standIn(0, &certificates.server());
    test::answerAsTheController(standIn);
    test::TempDirectory logs;
    const test::ProgramOutcome outcome =
        test::runProgramWithOutput({VLN_C_FORK_IN_TLS_LOCKS_PROGRAM, standIn.host(), std::to_string(standIn.port()),
                                    logs.path(), certificates.caFile(), forks, moment, child});
    std::printf("%s", outcome.output.c_str());
    EXPECT_EQ(outcome.status, 0) << "-1: the program hung and its watchdog ended it; " << outcome.output;
    return outcome.output;
}

// Before each of 20 forks, a thread of the library takes one of OpenSSL's locks, which the program
// holds 20 ms: the fork waits for that thread's OpenSSL call to end, so no child inherits the lock
// held, and each child's agent registers over HTTPS, terms and exits.
TEST(ForkInTlsLocksProgramTest, AChildForkedWhileALibraryThreadHoldsAnOpenSslLockRegistersAndExits) {
    const std::string output = forkBesideHandshakes("20", "hold", childAfterChecks);
    EXPECT_NE(output.find("forks=20 held=0 hung=0 failed=0 holds=20 "), std::string::npos) << output;
}

// Every lock the child's agent threads take in OpenSSL stays held for good, as when a thread of
// the parent the child does not have held it at the fork (a host's own, say): the child's term and
// exit still end, within two minutes: term waits for each exchange under way up to its bound, and
// the exit 10 s at most for the workers and for the trust reads that wait inside OpenSSL (on the
// old code the exit waited for the worker for ever).
TEST(ForkInTlsLocksProgramTest, AChildWhoseAgentWaitsForAnInheritedOpenSslLockExits) {
    // AddressSanitizer's allocator takes no part in fork: the child's agent threads, which
    // allocate as they start, wait for ever for its lock before they reach OpenSSL's.
    if (VLN_ADDRESS_SANITIZER) {
        GTEST_SKIP() << "the child's agent threads meet the sanitizer allocator's lock first";
    }
    const std::string output = forkBesideHandshakes("1", "stuck", "init");
    EXPECT_NE(output.find("forks=1 held=0 hung=0 failed=0 "), std::string::npos) << output;
}

// A thousand forks at whatever moment beside the handshakes: no child inherits one of OpenSSL's
// locks held, and every one registers and exits within a minute.
TEST(ForkInTlsLocksProgramTest, EveryChildForkedBesideHandshakesRegistersAndExits) {
    const std::string forks = VLN_ADDRESS_SANITIZER ? "100" : "1000";
    const std::string output = forkBesideHandshakes(forks, "free", childAfterChecks);
    EXPECT_NE(output.find("forks=" + forks + " held=0 hung=0 failed=0 "), std::string::npos) << output;
}

class ForkInLogRetentionProgramTest : public testing::TestWithParam<const char*> {};

// A thread of the parent is inside the deletion of an old log file, which the folder's retention
// does under its lock, as the main thread forks (fork_in_log_retention.c): the log's writer at a
// rotation, or a host thread in vln_sdk_term, whose sink's end hands its last file over. The
// child, logging into the same folder, starts its agent: its init returns within a minute, since the
// folder's retention lock is one of the parent's process, which a child never takes.
TEST_P(ForkInLogRetentionProgramTest, TheChildsInitReturns) {
    // AddressSanitizer's allocator takes no part in fork, and the parent's agent threads allocate:
    // a child starting an agent, which allocates much, would at times wait for ever for one of
    // its locks. Under it the child starts its SDK log alone, the part that met the collector.
    const char* const child = VLN_ADDRESS_SANITIZER ? "log" : "agent";
    ControllerStandIn standIn;
    test::answerAsTheController(standIn);
    test::TempDirectory logs;
    const test::ProgramOutcome outcome =
        test::runProgramWithOutput({VLN_C_FORK_IN_LOG_RETENTION_PROGRAM, standIn.host(), std::to_string(standIn.port()),
                                    logs.path(), GetParam(), child});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output, "child=0\n");
}

INSTANTIATE_TEST_SUITE_P(Holders, ForkInLogRetentionProgramTest, testing::Values("writer", "term"));

// An HTTP worker of the library copies the HTTP library's task scheduler without pause, as every
// task made on it does, while the main thread forks 100 times (fork_beside_task_scheduler.cpp);
// each child's init returns once the controller answered its registration. None hangs: the copy
// takes no lock that a child could inherit held, and a child that has not ended after a minute is
// killed and counted.
TEST(ForkBesideTaskSchedulerProgramTest, NoChildsExchangeWaitsForTheSchedulersCopy) {
    ControllerStandIn standIn;
    test::answerAsTheController(standIn);
    test::TempDirectory logs;
    const test::ProgramOutcome outcome =
        test::runProgramWithOutput({VLN_CPP_FORK_BESIDE_TASK_SCHEDULER_PROGRAM, standIn.host(),
                                    std::to_string(standIn.port()), logs.path(), "100"});
    std::printf("%s", outcome.output.c_str());
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("forks=100 hung=0 failed=0 "), std::string::npos) << outcome.output;
}

// The load of a run: the parent's log level, and whether the children log into folders of their own
// or into the parent's, with files of the size given (0: the default).
struct ForkLoad {
    const char* name;
    const char* level;
    const char* childFolder;
    const char* fileBytes;
};

class ForkInitUnderLoadProgramTest : public testing::TestWithParam<ForkLoad> {};

// Sixteen threads begin and end transactions without pause, their log at the level given, while
// the main thread forks 1,000 times (fork_init_under_load.c); each child initialises an agent of
// its own and ends with _exit. None hangs: a child whose init has not returned after a minute is
// killed and counted. The worst and median init times are printed, not asserted. Children that
// log into the parent's folder, whose 4 KiB files rotate and lose their oldest all the time, start
// their log while the parent's writer may be deleting a file under the folder's retention lock,
// which is the parent process's own: the child makes its own and never waits for the one the
// writer held at the fork.
TEST_P(ForkInitUnderLoadProgramTest, NoChildsInitWaitsForTheParentsThreads) {
    // AddressSanitizer's allocator takes no part in fork, and the sixteen threads allocate all
    // the time: a child that allocates as much as an init does would often find one of its locks
    // held for ever (ForkProgramTest). Under it the children make one call, refused, and end at
    // once, which takes the library's log check; a tenth of the forks show that, each costing the
    // sanitizer's mappings.
    const char* const child = VLN_ADDRESS_SANITIZER ? "_exit" : "init";
    // The sixteen threads keep both of CI's cores busy for the whole run, slowing every test
    // beside it: a thousand forks a level keep the run of all builds within its time.
    const std::string forks = VLN_ADDRESS_SANITIZER ? "100" : "1000";
    const ForkLoad& load = GetParam();
    ControllerStandIn standIn;
    test::answerAsTheController(standIn);
    test::TempDirectory logs;
    const test::ProgramOutcome outcome =
        test::runProgramWithOutput({VLN_C_FORK_INIT_UNDER_LOAD_PROGRAM, standIn.host(), std::to_string(standIn.port()),
                                    logs.path(), load.level, child, forks, load.childFolder, load.fileBytes});
    std::printf("%s %s: %s", load.name, child, outcome.output.c_str());
    EXPECT_EQ(outcome.status, 0) << "-1: the program hung and its watchdog ended it; " << outcome.output;
    EXPECT_NE(outcome.output.find("forks=" + forks + " hung=0 failed=0 "), std::string::npos) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Levels, ForkInitUnderLoadProgramTest,
                         testing::Values(ForkLoad{"INFO", "INFO", "own", "0"}, ForkLoad{"TRACE", "TRACE", "own", "0"},
                                         ForkLoad{"TRACEInTheParentsFolder", "TRACE", "parent", "4096"}),
                         [](const testing::TestParamInfo<ForkLoad>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vln
