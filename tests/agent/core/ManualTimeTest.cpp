#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ManualTime.h"

namespace vln {
namespace test {
namespace {

using namespace std::chrono_literals;

// The whole-agent tests rely on the manual time source running actions in due order across
// schedulers, re-arming periodic ones from the end of their run, and skipping stopped ones.
TEST(ManualTimeTest, RunsDueActionsInOrderAcrossSchedulersWithTheClockAtTheirDueTime) {
    ManualTime time(60'000);
    auto first = time.timeSource().makeScheduler(false);
    auto second = time.timeSource().makeScheduler(false);
    std::vector<std::string> runs;
    first->registerTimedAction("a", 30ms, 60s,
                               [&] { runs.push_back("a@" + std::to_string(time.clock().wallMillis())); });
    second->registerTimedAction("b", 10s, 10s,
                                [&] { runs.push_back("b@" + std::to_string(time.clock().wallMillis())); });
    second->registerMutableTimedAction("m", 0s, [&] { runs.push_back("m"); });
    first->start();
    second->start();

    time.advance(25s);
    EXPECT_EQ((std::vector<std::string>{"a@60030", "b@70000", "b@80000"}), runs);
    EXPECT_EQ(85'000, time.clock().wallMillis());

    second->updateMutableTimedAction("m", 1s);
    second->stop();
    time.advance(60s);
    EXPECT_EQ("a@120030", runs.back());
    EXPECT_EQ(4u, runs.size());
}

}  // namespace
}  // namespace test
}  // namespace vln
