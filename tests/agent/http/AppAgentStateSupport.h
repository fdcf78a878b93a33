#pragma once

// A real application agent state for the tests of the application agent's request kinds, on a
// logger of the test's and on manual time, with a delegate that records the upcalls; and an
// application agent on the same records.

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/app/AppAgent.h"
#include "agent/app/AppAgentStateParts.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/AppAgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/HTTPDelegate.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualTime.h"

namespace vln {
namespace test {

class RecordingAppAgentDelegate : public agent::AppAgentDelegate {
public:
    void timeSkewChanged(std::int64_t skew) const override { skews.push_back(skew); }
    void agentInitialized() const override { ++initialized; }
    void performCallGraphSampling() const override { ++samplings; }
    void reset() const override { ++resets; }
    void agentDisabled() const override { ++disabled; }
    void customPocoRulesUpdated() const override { ++pocoRulesUpdated; }
    void dropBusinessTransaction(void* context) const override { droppedContexts.push_back(context); }

    mutable std::vector<std::int64_t> skews;
    mutable std::vector<void*> droppedContexts;
    mutable int initialized = 0;
    mutable int resets = 0;
    mutable int disabled = 0;
    mutable int pocoRulesUpdated = 0;
    mutable int samplings = 0;
};

// What an application agent state refers to for its whole life; build it before the state.
struct AppAgentStateParts {
    static constexpr std::int64_t kStart = 1700000000000;

    AppAgentStateParts() : time(kStart) {
        info.applicationName = "shop";
        info.tierName = "checkout";
        info.nodeName = "checkout-1";
        info.agentType = "NATIVE_SDK";
        config.maxEventsPerTimewindow = 100;
    }

    std::shared_ptr<agent::AppAgentState> makeState(agent::Logger& logger) const {
        return std::make_shared<agent::AppAgentState>(agent::appAgentStateParts(), info, config, logger, delegate,
                                                      false, false, time.timeSource());
    }

    // The agent owns its logger, a CapturingLogger or one derived from it; log points at it while
    // the agent lives.
    template <class Log>
    std::unique_ptr<agent::AppAgent> makeAgent(const agent::HTTPDelegate& transport, Log*& log) const {
        auto logger = std::make_unique<Log>();
        log = logger.get();
        return std::make_unique<agent::AppAgent>(delegate, info, config, transport, std::move(logger), "21.7.4-283", "",
                                                 time.timeSource());
    }

    agent::AppAgentInfo info;
    agent::AppAgentConfig config;
    RecordingAppAgentDelegate delegate;
    ManualTime time;
};

}  // namespace test
}  // namespace vln
