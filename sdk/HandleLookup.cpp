#include "sdk/HandleLookup.h"

#include "sdk/CallBoundary.h"
#include "sdk/Context.h"

namespace vln {
namespace sdk {

namespace {

const char* const kNullTransaction = "%1%: E_SKIPPED: null BT";
const char* const kLookupNoTransaction = "%1%: E_NO_BT: called for already ended or invalid BT";
const char* const kLookupNullExitCall = "%1%: E_SKIPPED: null exit call";
const char* const kNoExitCall = "%1%: E_NO_EXITCALL: called for already ended or invalid exit call";

}  // namespace

bool isNullTransaction(IContext& context, const char* function, vln_bt_handle handle, LogLevel level) {
    if (handle != nullptr) {
        return false;
    }
    writeMessage(context, level, kNullTransaction, function);
    return true;
}

IAgent* agentHoldingTransaction(IContext& context, const char* function, vln_bt_handle handle) {
    IAgent* agent = context.getAgentForBusinessTransaction(handle);
    if (agent == nullptr) {
        writeMessage(context, LogLevel::WARN, kLookupNoTransaction, function);
    }
    return agent;
}

IAgent* agentForTransaction(IContext& context, const char* function, vln_bt_handle handle) {
    if (isNullTransaction(context, function, handle, LogLevel::TRACE)) {
        return nullptr;
    }
    return agentHoldingTransaction(context, function, handle);
}

IAgent* agentForExitCall(IContext& context, const char* function, vln_exitcall_handle handle) {
    if (handle == nullptr) {
        writeMessage(context, LogLevel::TRACE, kLookupNullExitCall, function);
        return nullptr;
    }
    IAgent* agent = context.getAgentForExitCall(handle);
    if (agent == nullptr) {
        writeMessage(context, LogLevel::WARN, kNoExitCall, function);
    }
    return agent;
}

void overrideTime(const char* function, void* handle, std::int64_t ms, std::int64_t lowest, const char* refusal,
                  IAgent* (*agentFor)(IContext&, const char*, void*), void (IAgent::*operation)(void*, std::int64_t)) {
    IAgent* agent = agentFor(getGlobalContext(), function, handle);
    if (agent == nullptr) {
        return;
    }
    if (ms < lowest) {
        writeMessage(*agent, LogLevel::ERROR, refusal, function);
        return;
    }
    (agent->*operation)(handle, ms);
}

}  // namespace sdk
}  // namespace vln
