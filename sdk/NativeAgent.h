#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/app/AppAgent.h"
#include "agent/concurrency/ConcurrentPointerSet.h"
#include "agent/core/AgentLock.h"
#include "agent/core/Logger.h"
#include "agent/core/Scheduler.h"
#include "agent/core/TimeSource.h"
#include "agent/http/Client.h"
#include "agent/http/ResponsePayload.h"
#include "agent/transactions/context/ExitCallBlocks.h"
#include "sdk/AgentInitializationWatcher.h"
#include "sdk/Config.h"
#include "sdk/Context.h"
#include "sdk/IAgent.h"
#include "sdk/NativeBusinessTransaction.h"
#include "sdk/NativeDelegate.h"
#include "sdk/NativeEvent.h"
#include "sdk/NativeExitCall.h"

namespace vln {
namespace sdk {

// The agent of one application context: owns the agent core with its HTTP client and the
// scheduler that runs the core's timed actions, holds the agent lock that serialises the
// core's work, and keeps the application's business transactions, exit calls, custom events
// and custom metrics.
//
// Threads: application threads call the operations; the scheduler thread runs the timed
// actions and HTTP worker threads deliver controller responses, each under the agent lock
// held exclusively, but for the purge of abandoned transactions, which takes it shared. None
// of them takes the SDK context's lock. Transactions and exit calls begin and end under the
// shared hold, so application threads run side by side: the handle registries, the handle
// objects and the core guard what they change with locks of their own.
class NativeAgent final : public IAgent {
public:
    // The form the SDK context uses: the agent logs through a logger named
    // "<app>-<tier>-<node>" configured by loggingConfig.
    NativeAgent(const ControllerInfo& controllerInfo, const AgentInfo& agentInfo, const AgentConfig& agentConfig,
                const LoggingConfig& loggingConfig, AgentInitializationWatcher& readinessWatcher,
                bool flushMetricsOnShutdown, const agent::TimeSource& time = agent::systemTimeSource());
    // Takes the logger, which passes on to the agent core. Throws std::invalid_argument when a
    // text of the records is not well-formed UTF-8; what was built is released again.
    NativeAgent(const ControllerInfo& controllerInfo, const AgentInfo& agentInfo, const AgentConfig& agentConfig,
                std::unique_ptr<agent::Logger> logger, AgentInitializationWatcher& readinessWatcher,
                bool flushMetricsOnShutdown, const agent::TimeSource& time);
    NativeAgent(const NativeAgent&) = delete;
    NativeAgent& operator=(const NativeAgent&) = delete;
    // Stops the agent first if nobody did, so that no exchange outlives the client.
    ~NativeAgent() override;

    // The first call registers the periodic timed actions and reports the agent ready. Runs
    // inside the completion of a configuration response, under the exclusive agent lock.
    void enable() override;
    // From an application thread, never from the scheduler's: responses arriving from now on
    // are dropped, the scheduler ends (with final runs when flushing on shutdown), then the
    // timers of the core's states (a firing under way ends first), and the requests in flight
    // are awaited (flushing) or aborted. A second call does nothing.
    void stop() override;

    bool hasBusinessTransaction(vln_bt_handle handle) const override;
    bool hasExitCall(vln_exitcall_handle handle) const override;
    bool hasEvent(vln_event_handle handle) const override;
    HeldObject holdBusinessTransaction(vln_bt_handle handle) const override;
    HeldObject holdExitCall(vln_exitcall_handle handle) const override;

    vln_bt_handle startBusinessTransaction(const char* name, const agent::utf8::string& entryPointType,
                                           const char* correlationHeader) override;
    void stopBusinessTransaction(IContext& context, vln_bt_handle handle) override;
    bool endBusinessTransaction(IContext& context, vln_bt_handle handle) override;
    void addErrorToBusinessTransaction(vln_bt_handle handle, const std::string& errorName, const std::string& message,
                                       int code, bool markAsError) override;
    void setUrlForBusinessTransaction(vln_bt_handle handle, const std::string& url) override;
    void addUserDataToBusinessTransaction(vln_bt_handle handle, const std::string& key,
                                          const std::string& value) override;
    bool isBusinessTransactionSnapshotting(vln_bt_handle handle) const override;
    bool enableBusinessTransactionSnapshot(vln_bt_handle handle) override;
    void overrideTimeTakenMsForBusinessTransaction(vln_bt_handle handle, std::int64_t ms) override;
    void overrideStartTimeMsForBusinessTransaction(vln_bt_handle handle, std::int64_t msSinceEpoch) override;
    vln_frame_handle beginFrameInBusinessTransaction(vln_bt_handle handle, vln_frame_type frameType,
                                                     const char* className, const char* methodName,
                                                     const char* fileName, int line) override;
    void endFrameInBusinessTransaction(vln_bt_handle handle, vln_frame_handle frame, int timeMs) override;
    bool addExitCallToTopFrame(vln_bt_handle handle, void* coreExitCall, int timeMs) override;
    const std::string& getEumCookieForBusinessTransaction(vln_bt_handle handle, bool secure, bool shortNames,
                                                          const std::string& lengthText,
                                                          const std::string& path) override;
    void* getExitCallIdForBusinessTransaction(vln_bt_handle handle, vln_exitcall_handle exitCall) const override;
    bool storeBusinessTransactionGuid(IContext& context, vln_bt_handle handle, const std::string& guid) override;

    vln_exitcall_handle startExitCall(const HeldObject& transaction, IBackend* backend,
                                      const std::string& category) override;
    void stopExitCall(IContext& context, const HeldObject& exitCall) override;
    void addDetailsToExitCall(vln_exitcall_handle handle, const std::string& details) override;
    void addErrorToExitCall(vln_exitcall_handle handle, const std::string& errorName, const std::string& message,
                            bool markBtAsError) override;
    void addErrorToExitCall(vln_exitcall_handle handle, const std::string& message,
                            const agent::StackTraceData& stackTrace, bool markBtAsError) override;
    void addHttpErrorToExitCall(vln_exitcall_handle handle, const std::string& errorName, const std::string& message,
                                int httpStatusCode, bool markBtAsError) override;
    void addHttpErrorToExitCall(vln_exitcall_handle handle, const std::string& message,
                                const agent::StackTraceData& stackTrace, int httpStatusCode,
                                bool markBtAsError) override;
    void overrideTimeTakenMsForExitCall(vln_exitcall_handle handle, std::int64_t ms) override;
    void overrideStartTimeMsForExitCall(vln_exitcall_handle handle, std::int64_t msSinceEpoch) override;
    const std::string& getCorrelationHeaderForExitCall(const HeldObject& exitCall) const override;
    bool storeExitCallGuid(IContext& context, vln_exitcall_handle handle, const std::string& guid) override;

    void addCustomMetric(const std::string& path, vln_time_rollup_type timeRollup,
                         vln_cluster_rollup_type clusterRollup, vln_hole_handling_type holeHandling) override;
    vln_event_handle startCustomEvent(const std::string& severity, const std::string& subType,
                                      const std::string& summary) override;
    bool addEventProperty(vln_event_handle handle, const std::string& name, const std::string& value) override;
    bool addEventDetail(vln_event_handle handle, const std::string& name, const std::string& value) override;
    bool stopCustomEvent(vln_event_handle handle) override;
    void reportMetric(const std::string& path, std::int64_t value) const override;

    // Inline: every operation asks for its trace line first.
    bool shouldLog(const std::string& channel, LogLevel level) const override {
        return logger_.shouldLog(channel, agent::DEFAULT_LOG_COMPONENT_NAME, level);
    }
    void log(const std::string& channel, LogLevel level, const std::string& message) const override;
    void handleException(const char* text) const override;

    const AgentInfo& agentInfo() const override { return info_; }

    // The core purges a transaction it has held too long: the transaction and its pending exit
    // calls end here without being reported, and their handles become invalid. Runs on the
    // scheduler thread, which holds no agent lock.
    void dropBusinessTransaction(void* txContext);
    // Runs the completion of a controller exchange under the exclusive agent lock.
    void responseReceived(const std::shared_ptr<agent::http::ResponsePayload>& payload);
    // The controller's clock skew in milliseconds.
    std::int64_t getTimeSkew() const { return timeSkew_; }
    void setTimeSkew(std::int64_t skew) { timeSkew_ = skew; }
    // The core has replaced its state, and with it the registry that knew the custom metrics.
    // Called under the exclusive agent lock; they are declared again before it is released.
    void customMetricsOutdated() { customMetricsOutdated_ = true; }

private:
    // A custom metric as the application declared it, with the core's handle of it.
    struct CustomMetric {
        std::shared_ptr<const std::string> path;
        void* handle;
        vln_time_rollup_type timeRollup;
        vln_cluster_rollup_type clusterRollup;
        vln_hole_handling_type holeHandling;
    };
    using ExclusiveWork = std::function<void(agent::AgentLockExclusive)>;
    using ExitCallRegistry =
        agent::ConcurrentPointerSet<NativeExitCall, const void*, agent::ExitCallBlocks::kRegistryStripeBits>;

    void configure(const AgentConfig& agentConfig);
    void start();
    void initializeTimers();
    void registerExclusiveAction(const char* name, std::chrono::nanoseconds delay, std::chrono::nanoseconds period,
                                 const ExclusiveWork& work);
    // Runs work under the exclusive agent lock and, before the lock is released, declares the
    // custom metrics again should the work have replaced the core's state.
    void runExclusive(const ExclusiveWork& work);
    void* addCoreMetric(const CustomMetric& metric, agent::AgentLockExclusive lock);
    void restoreCustomMetrics(agent::AgentLockExclusive lock);
    // Adds a detail or property to a registered event, under the exclusive agent lock.
    bool changeEvent(const char* operation, vln_event_handle handle, const std::function<void(NativeEvent&)>& change);

    std::shared_ptr<NativeBusinessTransaction> findTransaction(vln_bt_handle handle) const;
    std::shared_ptr<NativeExitCall> findExitCall(vln_exitcall_handle handle) const;
    // Writes the operation's "Called" line when the logger takes TRACE lines; the level is asked
    // inline, as every operation of the hot path writes one and most loggers want none.
    void traceCall(const char* operation) const;
    // Writes the operation's trace, then finds the transaction or reports that it cannot.
    std::shared_ptr<NativeBusinessTransaction> transactionFor(const char* operation, vln_bt_handle handle) const;
    // Runs a change of a registered exit call under the shared agent lock; nothing for a
    // handle the agent does not hold.
    void changeExitCall(const char* operation, vln_exitcall_handle handle,
                        const std::function<void(NativeExitCall&)>& change);
    // Removes a finished transaction from the registry and ends it in the core, outside the
    // registry's lock; the caller holds the agent lock.
    void finishTransaction(NativeBusinessTransaction& transaction);
    // Ends the pending exit calls of a dropped transaction.
    void dropPendingExitCalls(const NativeBusinessTransaction& transaction);
    // At term: releases the transactions still open, with their exit calls and core contexts,
    // none stopped in the core.
    void letGoOpenTransactions();

    // Guards the agent core (its current state with the session slots and registries), the
    // custom-metric map and stopped_: exclusive around every timed action but the purge pass,
    // every controller completion, configuration and stop; shared for custom-metric reports and
    // every transaction and exit-call operation but the read of a correlation header. Taken
    // after the SDK context's lock and before every handle object's.
    mutable agent::AgentLock agentLock_;
    // Set by the first enable(); under the exclusive agent lock.
    bool enabled_ = false;
    std::atomic<std::int64_t> timeSkew_{0};
    AgentInitializationWatcher& readinessWatcher_;
    const AgentInfo info_;
    const bool flushMetricsOnShutdown_;
    // Owned by the agent core, which outlives every use of it here.
    agent::Logger& logger_;
    const std::unique_ptr<NativeDelegate> delegate_;
    const std::unique_ptr<agent::http::Client> httpClient_;
    const std::unique_ptr<agent::AppAgent> appAgent_;
    // Destroyed before the core, whose state the contexts they hold refer to. The transactions by
    // handle, the address of the core context each holds: the one registry of a running request,
    // which the application's handle and the core's purge both find it by.
    const std::unique_ptr<agent::ConcurrentPointerSet<NativeBusinessTransaction, const void*>> businessTransactions_;
    // The exit calls by handle, the address of the core's exit call each holds.
    const std::unique_ptr<ExitCallRegistry> exitCalls_;
    const std::unique_ptr<agent::ConcurrentPointerSet<NativeEvent>> customEvents_;
    // By a view of the entry's own path; changed under the exclusive agent lock, read under the
    // shared hold.
    std::unordered_map<std::string_view, CustomMetric> customMetrics_;
    bool customMetricsOutdated_ = false;
    const std::unique_ptr<agent::Scheduler> scheduler_;
    // Set by stop() under the exclusive agent lock, so that no completion runs once it is set.
    bool stopped_ = false;
};

// Builds native agents whose time, and that of their cores, comes from time, which must
// outlive them.
AgentFactory nativeAgentFactory(const agent::TimeSource& time = agent::systemTimeSource());

}  // namespace sdk
}  // namespace vln
