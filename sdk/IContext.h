#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/Config.h"
#include "sdk/LogLevel.h"
#include "velanor.h"

namespace vln {
namespace sdk {

class IAgent;
struct HeldHandle;
class IBackend;
class IBusinessTransaction;
class IExitCall;

// The process-wide SDK context as the exported functions see it: agent lookups, application
// contexts, declared backends, the GUID stores and the context's own logging.
class IContext {
public:
    virtual ~IContext() = default;

    virtual bool init(const Config& config) = 0;
    virtual void reset() = 0;
    virtual bool waitUntilReady(std::int64_t timeoutMs) const = 0;

    virtual IAgent* getDefaultAgent() = 0;
    virtual IAgent* getAgent(const std::string& name) = 0;
    virtual IAgent* getAgentForBusinessTransaction(vln_bt_handle handle) = 0;
    virtual IAgent* getAgentForExitCall(vln_exitcall_handle handle) = 0;
    // The agent that holds the handle with its object held, or no agent; one look-up in each
    // agent asked, where getAgentFor and the agent's own look-up would make two.
    virtual HeldHandle holdBusinessTransaction(vln_bt_handle handle) = 0;
    virtual HeldHandle holdExitCall(vln_exitcall_handle handle) = 0;
    // Ends the transaction through the agent that holds the handle; false when none does.
    virtual bool endBusinessTransaction(vln_bt_handle handle) = 0;
    virtual IAgent* getAgentForContext(const std::string& name) = 0;
    virtual IAgent* getAgentForEvent(vln_event_handle handle) = 0;

    virtual bool doesTenantExist(const std::string& name) const = 0;
    virtual bool addTenant(const std::string& name, const AgentInfo& info) = 0;
    virtual void removeTenant(const std::string& name) = 0;

    virtual std::string agentType() const = 0;
    virtual void setAgentType(const std::string& type) = 0;
    virtual std::string overflowEntryPointType() const = 0;
    virtual void setOverflowEntryPointType(const std::string& type) = 0;

    // Looks the name up as it is given: an exit call's begin needs no copy of it.
    virtual IBackend* getBackend(std::string_view name) const = 0;
    virtual bool createBackend(const std::string& type, const std::string& name) = 0;

    // The store keeps the transaction's handle, which it takes while the caller holds the object:
    // a handle read later is looked up before use, where an object's address could be gone.
    virtual bool storeBusinessTransactionInGuidRegistry(IBusinessTransaction* transaction, const std::string& guid) = 0;
    virtual vln_bt_handle getBusinessTransactionFromGuidRegistry(const std::string& guid) const = 0;
    virtual void removeBusinessTransactionFromGuidRegistry(const std::string& guid) = 0;
    virtual bool storeExitCallInGuidRegistry(IExitCall* exitCall, const std::string& guid) = 0;
    virtual vln_exitcall_handle getExitCallFromGuidRegistry(const std::string& guid) const = 0;
    virtual void removeExitCallFromGuidRegistry(const std::string& guid) = 0;

    virtual bool shouldLog(const std::string& channel, LogLevel level) const = 0;
    virtual void log(const std::string& channel, LogLevel level, const std::string& message) const = 0;
    virtual void handleException(const char* text) const = 0;
    // Whether a refusal a host can repeat at every call, written at this level, may be written now
    // (RepeatedRefusals); heldBack is then the count of those held back since the last one
    // written. Term writes the counts still held back.
    virtual bool admitRepeatedRefusal(const char* pattern, const char* function, LogLevel level,
                                      std::uint64_t& heldBack) = 0;
};

}  // namespace sdk
}  // namespace vln
