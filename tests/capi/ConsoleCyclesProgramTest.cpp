// A C program, run as its own process, that starts and ends the SDK 200 times with console logging
// while standard error is a full pipe nobody reads (console_cycles.c): the process keeps one
// console writer, so its threads and memory stay as the first cycle left them, and once the pipe
// is read every line the writer dropped is counted.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/capi/RunProgram.h"
#include "tests/support/ControllerAnswers.h"
#include "tests/support/ControllerStandIn.h"
#include "tests/support/Sanitizers.h"

namespace vln {
namespace {

using test::ControllerStandIn;

constexpr int kCycles = 200;
// About 1.5 MB of lines at TRACE in the first cycle, more than may wait for standard error, then
// about 20 kB a cycle with the lines of init and term, which take most of a cycle's time.
constexpr int kFirstCycleCalls = 3000;
constexpr int kCallsPerCycle = 20;

struct Cycle {
    int threads = 0;
    std::size_t heap = 0;
    std::size_t resident = 0;
};

std::vector<Cycle> cyclesOf(const std::string& output) {
    std::vector<Cycle> cycles;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        Cycle cycle;
        if (std::sscanf(line.c_str(), "cycle=%*d threads=%d heap=%zu rss=%zu", &cycle.threads, &cycle.heap,
                        &cycle.resident) == 3) {
            cycles.push_back(cycle);
        }
    }
    return cycles;
}

// Each cycle used to leave a writer thread behind, stuck in its write with up to 1 MB of lines,
// after its term had waited 500 ms for it.
TEST(ConsoleCyclesProgramTest, CyclesWithAStalledConsoleKeepOneWriterAndCountTheLinesDropped) {
    ControllerStandIn standIn;
    test::answerAsTheController(standIn);
    const test::ProgramOutcome outcome = test::runProgramWithOutput(
        {VLN_C_CONSOLE_CYCLES_PROGRAM, standIn.host(), std::to_string(standIn.port()), std::to_string(kCycles),
         std::to_string(kFirstCycleCalls), std::to_string(kCallsPerCycle)});
    ASSERT_EQ(outcome.status, 0) << "-1: the program hung and its watchdog ended it; " << outcome.output;
    const std::vector<Cycle> cycles = cyclesOf(outcome.output);
    ASSERT_EQ(cycles.size(), static_cast<std::size_t>(kCycles)) << outcome.output;
    const Cycle& first = cycles.front();
    int mostThreads = 0;
    std::size_t mostHeap = 0;
    std::size_t mostResident = 0;
    for (std::size_t i = 1; i < cycles.size(); ++i) {
        mostThreads = std::max(mostThreads, cycles[i].threads);
        mostHeap = std::max(mostHeap, cycles[i].heap);
        mostResident = std::max(mostResident, cycles[i].resident);
    }
    // The HTTP library's pool of workers, which never shrinks, may take one more when a cycle's
    // clients overlap the last one's; nothing else may come.
    EXPECT_LE(mostThreads, first.threads + 1) << outcome.output;
    const int settled = cycles[cycles.size() / 2].threads;
    EXPECT_TRUE(std::all_of(cycles.begin() + cycles.size() / 2, cycles.end(), [settled](const Cycle& cycle) {
        return cycle.threads == settled;
    })) << outcome.output;
    // The first cycle filled the one queue; a cycle's lines used to stay in its writer's queue.
    constexpr std::size_t kHeapGrowth = 1 << 20;
    EXPECT_LT(mostHeap, first.heap + kHeapGrowth) << outcome.output;
    if (!VLN_ADDRESS_SANITIZER) {
        // The sanitizer's quarantine keeps freed memory resident for a while.
        constexpr std::size_t kResidentGrowth = 4 << 20;
        EXPECT_LT(mostResident, first.resident + kResidentGrowth) << outcome.output;
    }

    long records = -1;
    long long dropped = -1;
    long broken = -1;
    const std::size_t summary = outcome.output.find("records=");
    ASSERT_NE(summary, std::string::npos) << outcome.output;
    ASSERT_EQ(std::sscanf(outcome.output.c_str() + summary, "records=%ld dropped=%lld broken=%ld", &records, &dropped,
                          &broken),
              3);
    std::printf("first cycle: threads=%d heap=%zu rss=%zu; later cycles at most: threads=%d heap=%zu rss=%zu; %s",
                first.threads, first.heap, first.resident, mostThreads, mostHeap, mostResident,
                outcome.output.c_str() + summary);
    EXPECT_GT(records, 0);
    EXPECT_GT(dropped, 0) << "no count of the lines dropped was written";
    EXPECT_EQ(broken, 0) << "lines cut short or run together";
}

}  // namespace
}  // namespace vln
