#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/concurrency/SpinLockedPointer.h"
#include "agent/concurrency/StripedSharedMutex.h"
#include "agent/core/Logger.h"
#include "sdk/AgentInitializationWatcher.h"
#include "sdk/BackendStore.h"
#include "sdk/ConcurrentPointerMap.h"
#include "sdk/IAgent.h"
#include "sdk/IContext.h"
#include "sdk/IHandles.h"
#include "sdk/RepeatedRefusals.h"

namespace vln {
namespace sdk {

// Builds one agent from the settings the context chose for it. Throws when the settings are
// unusable; the context reports that and creates nothing.
using AgentFactory = std::function<std::unique_ptr<IAgent>(
    const ControllerInfo& controllerInfo, const AgentInfo& agentInfo, const AgentConfig& agentConfig,
    const LoggingConfig& loggingConfig, AgentInitializationWatcher& readinessWatcher, bool flushMetricsOnShutdown)>;

// Builds the logger the context writes through once initialised.
using SdkLoggerFactory = std::function<std::unique_ptr<agent::Logger>(const LoggingConfig& loggingConfig)>;

// The single SDK context: configuration, the default agent and one agent per named application
// context, application contexts waiting for initialisation, declared backends, GUID stores and
// the SDK logger. One reader/writer lock guards the agents, the pending contexts and the
// initialised flag; it is striped, since threads look agents of application contexts up under
// it. Every transaction and exit call of every thread asks for the default agent first, which
// it reads from an atomic copy without the lock. Changes are serialised by a mutex of their
// own, so that removing a context can stop its agent while lookups go on. The backends and the
// GUID stores have locks of their own.
class Context : public IContext {
public:
    Context(std::unique_ptr<agent::Logger> logger, AgentFactory agentFactory, SdkLoggerFactory loggerFactory);
    ~Context() override;

    bool init(const Config& config) override;
    void reset() override;
    bool waitUntilReady(std::int64_t timeoutMs) const override;

    IAgent* getDefaultAgent() override;
    IAgent* getAgent(const std::string& name) override;
    IAgent* getAgentForBusinessTransaction(vln_bt_handle handle) override;
    IAgent* getAgentForExitCall(vln_exitcall_handle handle) override;
    HeldHandle holdBusinessTransaction(vln_bt_handle handle) override;
    HeldHandle holdExitCall(vln_exitcall_handle handle) override;
    bool endBusinessTransaction(vln_bt_handle handle) override;
    IAgent* getAgentForContext(const std::string& name) override;
    IAgent* getAgentForEvent(vln_event_handle handle) override;

    bool doesTenantExist(const std::string& name) const override;
    bool addTenant(const std::string& name, const AgentInfo& info) override;
    void removeTenant(const std::string& name) override;

    std::string agentType() const override;
    void setAgentType(const std::string& type) override;
    std::string overflowEntryPointType() const override;
    void setOverflowEntryPointType(const std::string& type) override;

    IBackend* getBackend(std::string_view name) const override;
    bool createBackend(const std::string& type, const std::string& name) override;

    bool storeBusinessTransactionInGuidRegistry(IBusinessTransaction* transaction, const std::string& guid) override;
    vln_bt_handle getBusinessTransactionFromGuidRegistry(const std::string& guid) const override;
    void removeBusinessTransactionFromGuidRegistry(const std::string& guid) override;
    bool storeExitCallInGuidRegistry(IExitCall* exitCall, const std::string& guid) override;
    vln_exitcall_handle getExitCallFromGuidRegistry(const std::string& guid) const override;
    void removeExitCallFromGuidRegistry(const std::string& guid) override;

    bool shouldLog(const std::string& channel, LogLevel level) const override;
    void log(const std::string& channel, LogLevel level, const std::string& message) const override;
    void handleException(const char* text) const override;
    bool admitRepeatedRefusal(const char* pattern, const char* function, LogLevel level,
                              std::uint64_t& heldBack) override;
    // Writes the counts of the refusals held back so far. The agents' once-a-minute report calls
    // it, so that a burst's count waits neither for the next refusal of its kind nor for term.
    void writeHeldBackRefusals();

    // Replaces how agents are built; the native agent installs itself here.
    void setAgentFactory(AgentFactory factory);

private:
    // What find yields for the default agent, else for the first agent of an application context
    // for which it yields something.
    template <typename Found, typename Find>
    Found findInAgents(const void* handle, Find find);
    // Its walk of the agents of application contexts, under lock_: out of line, so that the
    // default agent's look-up, which finds nearly every handle, saves no registers for it.
    template <typename Found, typename Find>
    [[gnu::noinline]] Found findInTenantAgents(const Find& find);

    std::unique_ptr<IAgent> createAgent(const ControllerInfo& controllerInfo, const AgentInfo& agentInfo);
    IAgent* createAgentUnsynchronized(const std::string& name, const AgentInfo& info);
    // Agents and backends a change took out of reach, destroyed with it once no other thread is
    // still inside a call that may have found one. A change declares it before its locks, so
    // that it waits only after releasing them.
    class Retired {
    public:
        Retired() = default;
        Retired(const Retired&) = delete;
        Retired& operator=(const Retired&) = delete;
        ~Retired();

        std::vector<std::unique_ptr<IAgent>> agents;
        std::vector<std::unique_ptr<IBackend>> backends;
    };

    // Copies what lookups read without lock_; under lock_ held exclusively, after every change
    // of the initialised flag, the default agent or the agents of application contexts.
    void publishAgents();
    void writeHeldBack(const std::vector<RepeatedRefusals::HeldBack>& heldBack) const;
    void stopAllAgents();
    void retireAgent(std::unique_ptr<IAgent>& agent, Retired& retired);

    // Taken before lock_ by every change; alone it lets a change read what only changes change.
    std::mutex changeMutex_;
    // Guards the initialised flag, the default agent, the application contexts' agents and the
    // pending contexts: shared for look-ups and the init wait, exclusive for init, reset and
    // adding a context. Taken before the agent lock; nothing under the agent lock takes it.
    mutable agent::StripedSharedMutex lock_;
    bool initialized_ = false;
    Config config_;
    AgentFactory agentFactory_;
    const SdkLoggerFactory loggerFactory_;

    // Declared before the agents so that it outlives them: agents report readiness to it.
    AgentInitializationWatcher readinessWatcher_;
    // Replaced by init and reset while application threads may be writing a refusal through
    // it: each writer keeps the logger it loaded alive until its line is written, and is never
    // shown an empty pointer.
    agent::SpinLockedPointer<agent::Logger> logger_;

    RepeatedRefusals repeatedRefusals_{agent::systemClock()};
    BackendStore backends_;
    std::map<std::string, AgentInfo> pendingTenants_;
    std::unordered_map<std::string, std::unique_ptr<IAgent>> tenantAgents_;
    std::unique_ptr<IAgent> defaultAgent_;
    // The default agent once initialised, else null, and whether an application context has an
    // agent: written by publishAgents only. An agent read here is destroyed only after the
    // calls in flight that may have read it ended, as one found under lock_.
    std::atomic<IAgent*> defaultAgentInReach_{nullptr};
    std::atomic<bool> tenantAgentsInReach_{false};

    // Guards the agent type and overflow entry point type texts.
    mutable std::mutex agentTypesMutex_;
    std::string agentType_;
    std::string overflowEntryPointType_;

    // The handles by GUID.
    ConcurrentPointerMap<std::string, void> btGuidStore_;
    ConcurrentPointerMap<std::string, void> exitCallGuidStore_;
};

// The process-wide context, created on first use with a logger that drops everything.
Context& getGlobalContext();

}  // namespace sdk
}  // namespace vln
