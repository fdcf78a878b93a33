/*
 * Stands in for a real agent where a test needs to see how agents are created, asked about handles
 * and stopped. TestAgentFactory hands out a factory callback that builds a TestAgent on each call,
 * counts it and publishes its address, so the test can reach an agent that somebody else owns.
 * Through that address the test calls hold() to make handles known, after which the has and hold
 * queries answer for them. enable() reports readiness straight to the watcher, and stop() just
 * sets a flag that stopped() reads back. The remaining operations do nothing or return a fixed
 * value.
 */
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "sdk/Context.h"
#include "sdk/IAgent.h"

namespace vln {
namespace test {

// An agent for SDK-context tests: it holds the handles it is given and reports readiness when
// told to, without an agent core behind it.
class TestAgent : public sdk::IAgent {
public:
    // Both info objects are copied, so the caller's may go away afterwards. The watcher is kept by
    // reference and must still exist when enable() is called.
    TestAgent(const sdk::ControllerInfo& controllerInfo, const sdk::AgentInfo& info,
              sdk::AgentInitializationWatcher& watcher)
        : controllerInfo_(controllerInfo), info_(info), watcher_(watcher) {}

    // The watcher is called back before enable() returns, on the caller's thread, so a test needs
    // no waiting or clock to see readiness.
    void enable() override { watcher_.agentReady(this); }
    void stop() override { stopped_ = true; }
    // One set serves transactions, exit calls and events alike: after hold(&x), all three queries
    // say true for &x. A test that must tell the kinds apart needs different handles and has to
    // keep track of them itself.
    bool hasBusinessTransaction(vln_bt_handle handle) const override { return handles_.count(handle) == 1; }
    bool hasExitCall(vln_exitcall_handle handle) const override { return handles_.count(handle) == 1; }
    bool hasEvent(vln_event_handle handle) const override { return handles_.count(handle) == 1; }
    sdk::HeldObject holdBusinessTransaction(vln_bt_handle handle) const override {
        // A handle that was not given to hold() yields null. A known one is passed on without
        // ownership, so the test must keep its target alive for as long as the result is used.
        return hasBusinessTransaction(handle) ? unowned(handle) : nullptr;
    }
    sdk::HeldObject holdExitCall(vln_exitcall_handle handle) const override {
        return hasExitCall(handle) ? unowned(handle) : nullptr;
    }
    // Transactions and exit calls are not what the context's tests look at: refused.
    vln_bt_handle startBusinessTransaction(const char*, const agent::utf8::string&, const char*) override {
        return nullptr;
    }
    void stopBusinessTransaction(sdk::IContext&, vln_bt_handle) override {}
    void addErrorToBusinessTransaction(vln_bt_handle, const std::string&, const std::string&, int, bool) override {}
    void setUrlForBusinessTransaction(vln_bt_handle, const std::string&) override {}
    void addUserDataToBusinessTransaction(vln_bt_handle, const std::string&, const std::string&) override {}
    bool isBusinessTransactionSnapshotting(vln_bt_handle) const override { return false; }
    bool enableBusinessTransactionSnapshot(vln_bt_handle) override { return false; }
    void overrideTimeTakenMsForBusinessTransaction(vln_bt_handle, std::int64_t) override {}
    void overrideStartTimeMsForBusinessTransaction(vln_bt_handle, std::int64_t) override {}
    vln_frame_handle beginFrameInBusinessTransaction(vln_bt_handle, vln_frame_type, const char*, const char*,
                                                     const char*, int) override {
        return nullptr;
    }
    void endFrameInBusinessTransaction(vln_bt_handle, vln_frame_handle, int) override {}
    bool addExitCallToTopFrame(vln_bt_handle, void*, int) override { return false; }
    const std::string& getEumCookieForBusinessTransaction(vln_bt_handle, bool, bool, const std::string&,
                                                          const std::string&) override {
        // The result is a reference, so it has to name a member; a local string would be gone on
        // return.
        return noCookie_;
    }
    void* getExitCallIdForBusinessTransaction(vln_bt_handle, vln_exitcall_handle) const override { return nullptr; }
    // Reports success although the GUID is not stored anywhere, unlike the neighbouring calls,
    // which refuse.
    bool storeBusinessTransactionGuid(sdk::IContext&, vln_bt_handle, const std::string&) override { return true; }
    vln_exitcall_handle startExitCall(const sdk::HeldObject&, sdk::IBackend*, const std::string&) override {
        return nullptr;
    }
    void stopExitCall(sdk::IContext&, const sdk::HeldObject&) override {}
    void addDetailsToExitCall(vln_exitcall_handle, const std::string&) override {}
    void addErrorToExitCall(vln_exitcall_handle, const std::string&, const std::string&, bool) override {}
    void addErrorToExitCall(vln_exitcall_handle, const std::string&, const agent::StackTraceData&, bool) override {}
    void addHttpErrorToExitCall(vln_exitcall_handle, const std::string&, const std::string&, int, bool) override {}
    void addHttpErrorToExitCall(vln_exitcall_handle, const std::string&, const agent::StackTraceData&, int,
                                bool) override {}
    void overrideTimeTakenMsForExitCall(vln_exitcall_handle, std::int64_t) override {}
    void overrideStartTimeMsForExitCall(vln_exitcall_handle, std::int64_t) override {}
    const std::string& getCorrelationHeaderForExitCall(const sdk::HeldObject&) const override { return noHeader_; }
    bool storeExitCallGuid(sdk::IContext&, vln_exitcall_handle, const std::string&) override { return true; }
    // Custom metrics and events are not what the context's tests look at: refused.
    void addCustomMetric(const std::string&, vln_time_rollup_type, vln_cluster_rollup_type,
                         vln_hole_handling_type) override {}
    vln_event_handle startCustomEvent(const std::string&, const std::string&, const std::string&) override {
        return nullptr;
    }
    bool addEventProperty(vln_event_handle, const std::string&, const std::string&) override { return false; }
    bool addEventDetail(vln_event_handle, const std::string&, const std::string&) override { return false; }
    bool stopCustomEvent(vln_event_handle) override { return false; }
    void reportMetric(const std::string&, std::int64_t) const override {}
    bool shouldLog(const std::string&, sdk::LogLevel) const override { return false; }
    void log(const std::string&, sdk::LogLevel, const std::string&) const override {}
    void handleException(const char*) const override {}
    const sdk::AgentInfo& agentInfo() const override { return info_; }

    // Holding the same handle twice has no further effect, and there is no way to let go of one.
    // The set has no lock, so fill it before other threads query the agent.
    void hold(void* handle) { handles_.insert(handle); }
    // What a held handle of this agent points to is the handle itself, which the test owns.
    static sdk::HeldObject unowned(void* handle) { return sdk::HeldObject(sdk::HeldObject(), handle); }
    bool stopped() const { return stopped_; }
    const sdk::ControllerInfo& controllerInfo() const { return controllerInfo_; }

private:
    const sdk::ControllerInfo controllerInfo_;
    const sdk::AgentInfo info_;
    sdk::AgentInitializationWatcher& watcher_;
    std::set<void*> handles_;
    const std::string noHeader_ = "notxdetect=true";
    const std::string noCookie_;
    // Atomic so that a test may poll stopped() while another thread calls stop().
    std::atomic<bool> stopped_{false};
};

// An agent factory that builds TestAgents and remembers the last one built.
struct TestAgentFactory {
    // The outer pointer is shared with the callbacks from factory(); the inner one does not own
    // the agent. It is null until the first build and must not be followed once the agent's owner
    // has destroyed it.
    std::shared_ptr<TestAgent*> last = std::make_shared<TestAgent*>(nullptr);
    std::shared_ptr<int> created = std::make_shared<int>(0);

    sdk::AgentFactory factory() const {
        // The callback captures copies of the shared pointers instead of this, so it stays valid
        // after the TestAgentFactory is gone, and copies of it update the same slots. After two
        // builds, *created is 2 and *last is the second agent.
        auto lastAgent = last;
        auto count = created;
        return [lastAgent, count](const sdk::ControllerInfo& controllerInfo, const sdk::AgentInfo& info,
                                  const sdk::AgentConfig&, const sdk::LoggingConfig&,
                                  sdk::AgentInitializationWatcher& watcher, bool) -> std::unique_ptr<sdk::IAgent> {
            auto agent = std::make_unique<TestAgent>(controllerInfo, info, watcher);
            *lastAgent = agent.get();
            // Increments the shared number, not the pointer to it.
            ++*count;
            return agent;
        };
    }
};

}  // namespace test
}  // namespace vln
