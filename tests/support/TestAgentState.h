#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "DTOProtocolBuffers.pb.h"
#include "agent/core/AgentState.h"
#include "agent/core/AppAgentDelegate.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualClock.h"

namespace vln {
namespace test {

// A delegate that counts the custom naming rule updates and the call-graph samples asked for,
// and ignores every other upcall.
class CountingAppAgentDelegate : public agent::AppAgentDelegate {
public:
    void timeSkewChanged(std::int64_t) const override {}
    void agentInitialized() const override {}
    void performCallGraphSampling() const override { ++callGraphSamplings; }
    void reset() const override {}
    void agentDisabled() const override {}
    void customPocoRulesUpdated() const override { ++pocoRulesUpdated; }
    void dropBusinessTransaction(void* context) const override { droppedContexts.push_back(context); }
    void performCallgraphSamplingAsync(void* context) const override {
        sampledContext.store(context);
        ++asyncCallGraphSamplings;
        if (onAsyncSampling) {
            onAsyncSampling(context);
        }
    }

    mutable int pocoRulesUpdated = 0;
    // Asked for from application threads too.
    mutable std::atomic<int> callGraphSamplings{0};
    // The slow-request checker's, on the state's scheduler thread: how many, and the last one's
    // transaction context.
    mutable std::atomic<int> asyncCallGraphSamplings{0};
    mutable std::atomic<void*> sampledContext{nullptr};
    // Run on the checker's thread, inside its firing.
    std::function<void(void*)> onAsyncSampling;
    mutable std::vector<void*> droppedContexts;
};

namespace detail {
// Built before the state, which keeps references to both.
struct TestAgentStateTools {
    TestAgentStateTools(agent::LogLevel minLevel, std::int64_t wallMillis) : testLog(minLevel), testClock(wallMillis) {}

    CapturingLogger testLog;
    ManualClock testClock;
};
}  // namespace detail

// A real base agent state with a capturing logger and a manual clock: every member is the
// production one. The metric rollup walks the metric registry's containers.
class TestAgentState : private detail::TestAgentStateTools, public agent::AgentState {
public:
    static constexpr std::int64_t kStart = 1700000000000;
    static constexpr std::uint64_t kMaxEventsPerWindow = 100;

    explicit TestAgentState(agent::LogLevel minLevel = agent::LogLevel::TRACE,
                            std::uint64_t maxEventsPerTimewindow = kMaxEventsPerWindow);

    void collectMetricContainers(std::list<agent::metrics::MetricContainer*>& containers) const override;

    CapturingLogger& capturedLog() { return testLog; }
    ManualClock& manualClock() { return testClock; }

    // Applies a controller value of one node property.
    void updateProperty(const std::string& name, const std::string& value);
    // Has the session follow a controller clock this far ahead, as a response would tell it;
    // the session moves only when the new skew differs from the old by more than a second.
    void setTimeSkew(std::int64_t skewMillis);

    // Moves the window's events into the pending queue as an upload would, whatever the enabled
    // flag, and returns them; the queue is then emptied as after a successful upload.
    std::vector<com::orrisant::ee::dto::pb::AgentEventData> takeEvents();
};

}  // namespace test
}  // namespace vln
