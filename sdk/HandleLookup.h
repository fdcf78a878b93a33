#pragma once

// The first steps of the exported functions that take a transaction or exit-call handle: a
// null handle is skipped and never looked up, and a handle that no agent holds is refused,
// each with its message through the SDK context.

#include <cstdint>

#include "sdk/IAgent.h"
#include "sdk/IContext.h"
#include "sdk/LogLevel.h"
#include "velanor.h"

namespace vln {
namespace sdk {

// True, after "<function>: E_SKIPPED: null BT" at the given level, for a null handle.
bool isNullTransaction(IContext& context, const char* function, vln_bt_handle handle, LogLevel level);
// The agent whose registry holds a non-null handle, or null after the E_NO_BT refusal.
IAgent* agentHoldingTransaction(IContext& context, const char* function, vln_bt_handle handle);
// Both steps, the null handle at TRACE.
IAgent* agentForTransaction(IContext& context, const char* function, vln_bt_handle handle);
// The same for an exit-call handle, with E_SKIPPED at TRACE and E_NO_EXITCALL.
IAgent* agentForExitCall(IContext& context, const char* function, vln_exitcall_handle handle);
// Ends the transaction of a non-null handle through the agent that holds it, found and ended in
// one look-up; the E_NO_BT refusal when no agent holds it.
void endTransaction(IContext& context, const char* function, vln_bt_handle handle);
// As agentHoldingTransaction and agentForExitCall, with the object held for the agent's operation.
HeldHandle holdingTransaction(IContext& context, const char* function, vln_bt_handle handle);
HeldHandle holdingExitCall(IContext& context, const char* function, vln_exitcall_handle handle);

// Replaces a measured time of the object behind a handle: finds its agent with agentFor,
// refuses a time below lowest with the refusal through that agent, and calls the operation.
void overrideTime(const char* function, void* handle, std::int64_t ms, std::int64_t lowest, const char* refusal,
                  IAgent* (*agentFor)(IContext&, const char*, void*), void (IAgent::*operation)(void*, std::int64_t));

}  // namespace sdk
}  // namespace vln
