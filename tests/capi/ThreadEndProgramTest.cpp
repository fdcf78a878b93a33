// A C program linked against the shared library, run as its own process against the controller
// stand-in: short-lived threads that make a request from a pthread key's destructor, which runs
// after their C++ thread-local destructors. What such a request makes must go with the thread.

#include <cstddef>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/capi/RunProgram.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/RegistrationAnswer.h"
#include "tests/support/TempDirectory.h"

namespace vln {
namespace {

using test::ControllerStandIn;
using test::kFirstConfigPath;
using test::StandInResponse;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLN_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VLN_TEST_ASAN 1
#endif

#ifdef VLN_TEST_ASAN
// The sanitizer's quarantine keeps freed memory resident for a while.
constexpr bool kResidentSetCounts = false;
#else
constexpr bool kResidentSetCounts = true;
#endif

constexpr int kBatches = 4;
constexpr int kThreadsPerBatch = 500;

struct Batch {
    std::size_t heap = 0;
    std::size_t resident = 0;
};

std::vector<Batch> batchesOf(const std::string& output) {
    std::vector<Batch> batches;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        Batch batch;
        if (std::sscanf(line.c_str(), "batch=%*d heap=%zu rss=%zu", &batch.heap, &batch.resident) == 2) {
            batches.push_back(batch);
        }
    }
    return batches;
}

struct Case {
    const char* mode;
    // What the heap may grow by from the first batch to the last. Before, a thread whose only
    // request came from the destructor left about 3 kB behind, one that also made a request in
    // its life 48 bytes, one whose only call was refused its gate slot of 64 bytes and more.
    std::size_t heapGrowth;
};

class ThreadEndProgramTest : public testing::TestWithParam<Case> {};

TEST_P(ThreadEndProgramTest, RequestsFromAKeyDestructorLeaveNothingBehind) {
    ControllerStandIn standIn;
    standIn.respond(kFirstConfigPath, StandInResponse::protobuf(test::registrationAnswer()));
    test::TempDirectory logs;

    const test::ProgramOutcome outcome = test::runProgramWithOutput(
        {VLN_C_THREAD_END_PROGRAM, standIn.host(), std::to_string(standIn.port()), logs.path(), GetParam().mode,
         std::to_string(kBatches), std::to_string(kThreadsPerBatch)});
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    const std::vector<Batch> batches = batchesOf(outcome.output);
    ASSERT_EQ(batches.size(), static_cast<std::size_t>(kBatches)) << outcome.output;
    // The first batch makes what the process keeps whatever the number of threads.
    EXPECT_LT(batches.back().heap, batches.front().heap + GetParam().heapGrowth) << outcome.output;
    if (kResidentSetCounts) {
        constexpr std::size_t kResidentGrowth = 2 * 1024 * 1024;
        EXPECT_LT(batches.back().resident, batches.front().resident + kResidentGrowth) << outcome.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ThreadEndProgramTest,
                         testing::Values(Case{"exit", 64 * 1024}, Case{"life", 32 * 1024}, Case{"refusal", 32 * 1024}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace vln
