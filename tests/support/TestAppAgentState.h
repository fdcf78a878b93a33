#pragma once

#include <cstdint>

#include "agent/core/AgentRecords.h"
#include "agent/core/AppAgentState.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualTime.h"
#include "tests/support/TestAgentState.h"

namespace vln {
namespace test {

namespace detail {
// Built before the state, which keeps references to all of them.
struct TestAppAgentStateTools {
    explicit TestAppAgentStateTools(agent::LogLevel minLevel);

    agent::AppAgentInfo testInfo;
    agent::AppAgentConfig testConfig;
    CapturingLogger testLog;
    CountingAppAgentDelegate testDelegate;
    ManualTime testTime;
};
}  // namespace detail

// A real application agent state of an enabled agent in tier 5, with a capturing logger and
// manual time: every registry is the production one.
class TestAppAgentState : private detail::TestAppAgentStateTools, public agent::AppAgentState {
public:
    static constexpr std::int64_t kTierId = 5;

    // The analytics flags are those of the SDK configuration: an analytics endpoint is set, and
    // analytics is switched on there.
    explicit TestAppAgentState(agent::LogLevel minLevel = agent::LogLevel::TRACE,
                               bool analyticsEndpointConfigured = false, bool analyticsEnabled = false);

    CapturingLogger& capturedLog() { return testLog; }
    ManualTime& time() { return testTime; }
    CountingAppAgentDelegate& delegate() { return testDelegate; }
};

}  // namespace test
}  // namespace vln
