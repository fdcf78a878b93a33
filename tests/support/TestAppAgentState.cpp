/*
 * Assembles an application agent state from the production parts and the test's own log, delegate,
 * configuration and time source.
 */
#include "tests/support/TestAppAgentState.h"

#include "agent/app/AppAgentStateParts.h"

namespace vln {
namespace test {

detail::TestAppAgentStateTools::TestAppAgentStateTools(agent::LogLevel minLevel) : testLog(minLevel) {
    testInfo.agentType = "NATIVE_SDK";
    testConfig.maxEventsPerTimewindow = TestAgentState::kMaxEventsPerWindow;
}

TestAppAgentState::TestAppAgentState(agent::LogLevel minLevel, bool analyticsEndpointConfigured, bool analyticsEnabled)
    : TestAppAgentStateTools(minLevel),
      agent::AppAgentState(agent::appAgentStateParts(), testInfo, testConfig, testLog, testDelegate,
                           analyticsEndpointConfigured, analyticsEnabled, testTime.timeSource()) {
    // These members belong to the base state, so they can be set only once its constructor has
    // finished.
    enabled = true;
    agentIdentity->componentId = kTierId;
}

}  // namespace test
}  // namespace vln
