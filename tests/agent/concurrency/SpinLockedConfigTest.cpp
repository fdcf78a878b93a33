/*
 * Checks that a config holds nothing before its first replace, and that replacing it leaves a
 * reader's earlier copy untouched.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/concurrency/SpinLockedConfig.h"

namespace vln {
namespace agent {
namespace {

TEST(SpinLockedConfigTest, EmptyUntilFirstReplace) {
    SpinLockedConfig<std::string> config;
    EXPECT_EQ(nullptr, config.current());
    config.replace("first");
    ASSERT_NE(nullptr, config.current());
    EXPECT_EQ("first", *config.current());
}

TEST(SpinLockedConfigTest, ReaderKeepsTheCopyItTookAcrossAReplace) {
    SpinLockedConfig<std::string> config;
    config.replace("old");
    const auto held = config.current();

    config.replace("new");

    EXPECT_EQ("old", *held);
    EXPECT_EQ("new", *config.current());
    // The config has dropped its own reference to the old value, so held is the last owner and
    // frees it.
    EXPECT_EQ(1, held.use_count());
}

}  // namespace
}  // namespace agent
}  // namespace vln
