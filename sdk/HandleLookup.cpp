/*
 * Turns a raw handle from the host into the agent that answers for it. A null handle ends the work
 * with a skip message; any other is looked up through the context, and a failed look-up is refused
 * there. The caller gets a null agent or an empty HeldHandle and only has to return, as the
 * message is already written. agentHoldingTransaction and holdingTransaction leave the null test
 * to their caller, while the exit-call forms make it themselves.
 */
#include "sdk/HandleLookup.h"

#include <cstdint>

#include "sdk/CallBoundary.h"
#include "sdk/Context.h"
#include "sdk/RepeatedRefusals.h"

namespace vln {
namespace sdk {

namespace {

// An ended handle and one that never existed share one message, because the look-up finds no agent
// in either case.
const char* const kNullTransaction = "%1%: E_SKIPPED: null BT";
const char* const kLookupNoTransaction = "%1%: E_NO_BT: called for already ended or invalid BT";
const char* const kLookupNullExitCall = "%1%: E_SKIPPED: null exit call";
const char* const kNoExitCall = "%1%: E_NO_EXITCALL: called for already ended or invalid exit call";

// The agent found, after the refusal when there is none.
IAgent* refusedUnlessFound(IContext& context, const char* refusal, const char* function, IAgent* agent) {
    // The context writes this one, as there is no agent whose logger could.
    if (agent == nullptr) {
        writeRepeatedRefusal(context, context, LogLevel::WARN, refusal, function);
    }
    return agent;
}

bool isNullExitCall(IContext& context, const char* function, vln_exitcall_handle handle) {
    if (handle != nullptr) {
        return false;
    }
    writeMessage(context, LogLevel::TRACE, kLookupNullExitCall, function);
    return true;
}

}  // namespace

// The level is the caller's choice: vln_exitcall_begin passes DEBUG, agentForTransaction TRACE.
bool isNullTransaction(IContext& context, const char* function, vln_bt_handle handle, LogLevel level) {
    if (handle != nullptr) {
        return false;
    }
    writeMessage(context, level, kNullTransaction, function);
    return true;
}

IAgent* agentHoldingTransaction(IContext& context, const char* function, vln_bt_handle handle) {
    return refusedUnlessFound(context, kLookupNoTransaction, function, context.getAgentForBusinessTransaction(handle));
}

void endTransaction(IContext& context, const char* function, vln_bt_handle handle) {
    // The && keeps a null handle from being looked up, and from being refused after its skip
    // message.
    if (!isNullTransaction(context, function, handle, LogLevel::TRACE) && !context.endBusinessTransaction(handle)) {
        writeRepeatedRefusal(context, context, LogLevel::WARN, kLookupNoTransaction, function);
    }
}

HeldHandle holdingTransaction(IContext& context, const char* function, vln_bt_handle handle) {
    HeldHandle held = context.holdBusinessTransaction(handle);
    // Called for its message alone; the caller reads held.agent.
    refusedUnlessFound(context, kLookupNoTransaction, function, held.agent);
    return held;
}

IAgent* agentForTransaction(IContext& context, const char* function, vln_bt_handle handle) {
    if (isNullTransaction(context, function, handle, LogLevel::TRACE)) {
        return nullptr;
    }
    return agentHoldingTransaction(context, function, handle);
}

IAgent* agentForExitCall(IContext& context, const char* function, vln_exitcall_handle handle) {
    if (isNullExitCall(context, function, handle)) {
        return nullptr;
    }
    return refusedUnlessFound(context, kNoExitCall, function, context.getAgentForExitCall(handle));
}

HeldHandle holdingExitCall(IContext& context, const char* function, vln_exitcall_handle handle) {
    if (isNullExitCall(context, function, handle)) {
        return {};
    }
    HeldHandle held = context.holdExitCall(handle);
    refusedUnlessFound(context, kNoExitCall, function, held.agent);
    return held;
}

// Handles pass as void* so that one body serves every kind of handle, given a matching finder and
// operation.
void overrideTime(const char* function, void* handle, std::int64_t ms, std::int64_t lowest, const char* refusal,
                  IAgent* (*agentFor)(IContext&, const char*, void*), void (IAgent::*operation)(void*, std::int64_t)) {
    // The finder has already written its message when it returns null.
    IAgent* agent = agentFor(getGlobalContext(), function, handle);
    if (agent == nullptr) {
        return;
    }
    // The bound itself is accepted: with lowest 1, a time of 1 passes and 0 is refused.
    if (ms < lowest) {
        writeRepeatedRefusal(getGlobalContext(), *agent, LogLevel::ERROR, refusal, function);
        return;
    }
    (agent->*operation)(handle, ms);
}

}  // namespace sdk
}  // namespace vln
