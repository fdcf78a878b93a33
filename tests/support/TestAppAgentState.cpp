#include "tests/support/TestAppAgentState.h"

namespace vln {
namespace test {

detail::TestAppAgentStateTools::TestAppAgentStateTools(agent::LogLevel minLevel) : testLog(minLevel) {
    testInfo.agentType = "NATIVE_SDK";
    testConfig.maxEventsPerTimewindow = TestAgentState::kMaxEventsPerWindow;
}

TestAppAgentState::TestAppAgentState(agent::LogLevel minLevel)
    : TestAppAgentStateTools(minLevel),
      agent::AppAgentState(testInfo, testConfig, testLog, testDelegate, false, false, testTime.timeSource()) {
    enabled = true;
    agentIdentity->componentId = kTierId;
}

}  // namespace test
}  // namespace vln
