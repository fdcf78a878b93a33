/*
 * Checks, through a complete test agent state, what the registry sets up when the state is built
 * and what it logs when diagnostic registrations are answered.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/NodePropertiesManager.h"
#include "agent/snapshots/OitRegistry.h"
#include "tests/support/TestAppAgentState.h"

namespace vln {
namespace agent {
namespace {

TEST(OitRegistryTest, RegistersItsSwitchOffByDefault) {
    test::TestAppAgentState state;
    // The fallback passed is 7, so reading 0 shows the property already existed with 0 and kept
    // it.
    EXPECT_EQ(0U,
              state.nodePropertiesManager->registerNodeProperty("enable-instance-monitoring", 7, kSwitchRange).value());
}

TEST(OitRegistryTest, LogsEachAnsweredTypeRegisteredFirst) {
    test::TestAppAgentState state;
    // Drops lines logged during set-up, because the comparison below is exact.
    state.capturedLog().clear();
    state.oitRegistry->onDiagnosticsRegistered({"Cart", "Order"}, {"Session"});
    EXPECT_EQ((std::vector<std::string>{"Instance tracking diagnostic registration succeeded for Cart",
                                        "Instance tracking diagnostic registration succeeded for Order",
                                        "Instance tracking diagnostic registration failed for Session"}),
              state.capturedLog().messages());
}

}  // namespace
}  // namespace agent
}  // namespace vln
