// Exit calls of the C interface: each function tests its arguments in a fixed order, finds the
// agent that holds the handle and makes one call on it (or on the SDK context, for the GUID
// store).

#include <cstdint>
#include <string>

#include "sdk/Backend.h"
#include "sdk/CallBoundary.h"
#include "sdk/Context.h"
#include "sdk/HandleLookup.h"
#include "sdk/IAgent.h"
#include "sdk/PublicEnumNames.h"
#include "sdk/RepeatedRefusals.h"
#include "velanor.h"

using vln::sdk::agentForExitCall;
using vln::sdk::guardedCall;
using vln::sdk::IAgent;
using vln::sdk::IBackend;
using vln::sdk::isNullOrEmpty;
using vln::sdk::LogLevel;
using vln::sdk::writeMessage;
using vln::sdk::writeRepeatedRefusal;

namespace {

// In these patterns %1% is the exported function's name and %2%, where there is one, the text the
// caller gave. With vln_exitcall_begin and a backend "db", the second reads "vln_exitcall_begin:
// E_NO_BACKEND: no backend named db; did you call vln_backend_add?".
const char* const kEmptyBackendName = "%1%: E_INVALID_ARG: null/empty backend";
const char* const kExitCallNoBackend = "%1%: E_NO_BACKEND: no backend named %2%; did you call vln_backend_add?";
const char* const kExitCallEmptyErrorMessage = "%1%: E_INVALID_ARG: null or empty error message";
const char* const kEmptyDetails = "%1%: E_INVALID_ARG: null or empty details";
const char* const kExitCallEmptyGuid = "%1%: E_INVALID_ARG: null/empty guid";
const char* const kExitCallDuplicateGuid = "%1%: E_DUPE_GUID: guid used for another exit call";
const char* const kExitCallNegativeTime = "%1%: E_INVALID_ARG: exit call time cannot be negative";
const char* const kExitCallNonPositiveStartTime = "%1%: E_INVALID_ARG: exit call start time cannot be zero or negative";

// Each text has to match its exported function's name, because it is what the messages show the
// host.
const char* const kExitCallBeginName = "vln_exitcall_begin";
const char* const kExitCallEndName = "vln_exitcall_end";
const char* const kExitCallAddErrorName = "vln_exitcall_add_error";
const char* const kSetDetailsName = "vln_exitcall_set_details";
const char* const kCorrelationHeaderName = "vln_exitcall_get_correlation_header";
const char* const kExitCallStoreName = "vln_exitcall_store";
const char* const kExitCallGetName = "vln_exitcall_get";
const char* const kExitCallOverrideTimeName = "vln_exitcall_override_time_ms";
const char* const kExitCallOverrideStartTimeName = "vln_exitcall_override_start_time_ms";

// The header of an exit call whose outgoing request must not be correlated.
const char* const kExitCallNoTxDetect = "notxdetect=true";
// The C interface gives its exit calls no metric category.
const char* const kNoCategory = "";

}  // namespace

extern "C" {

// Gives null on every refusal, and the other exit-call functions accept that null as a handle, so
// a host may pass it on untested. A null transaction is noted at DEBUG here, where
// agentForTransaction notes it at TRACE.
vln_exitcall_handle vln_exitcall_begin(vln_bt_handle bt, const char* backend) {
    return guardedCall<vln_exitcall_handle>(nullptr, [&]() -> vln_exitcall_handle {
        auto& context = vln::sdk::getGlobalContext();
        if (vln::sdk::isNullTransaction(context, kExitCallBeginName, bt, LogLevel::DEBUG)) {
            return nullptr;
        }
        // The transaction stays referenced until this call returns, so another thread ending it
        // between the look-up and startExitCall cannot destroy the object in use.
        const vln::sdk::HeldHandle transaction = vln::sdk::holdingTransaction(context, kExitCallBeginName, bt);
        IAgent* const agent = transaction.agent;
        if (agent == nullptr) {
            return nullptr;
        }
        // Tested after the transaction, so the refusal can go through the agent that holds it. A
        // call with both a bad handle and an empty backend therefore reports only the handle.
        if (isNullOrEmpty(backend)) {
            writeRepeatedRefusal(context, *agent, LogLevel::ERROR, kEmptyBackendName, kExitCallBeginName);
            return nullptr;
        }
        // Must follow the null test: getBackend takes a string_view, which cannot be made from a
        // null pointer.
        IBackend* declared = context.getBackend(backend);
        if (declared == nullptr) {
            // Written with the backend's name, which the repeated-refusal admission is not told:
            // it gets only the pattern, the function and the level.
            writeMessage(*agent, LogLevel::ERROR, kExitCallNoBackend, kExitCallBeginName, backend);
            return nullptr;
        }
        // This can still be null, when the transaction has ended meanwhile or the agent refuses
        // the call.
        return agent->startExitCall(transaction.object, declared, kNoCategory);
    });
}

// Ending the last pending exit call of a transaction already stopped also ends that transaction,
// inside stopExitCall. A second end of the same handle finds no agent and gets the E_NO_EXITCALL
// refusal.
void vln_exitcall_end(vln_exitcall_handle exit_call) {
    guardedCall([&] {
        auto& context = vln::sdk::getGlobalContext();
        // Held rather than merely looked up, so two threads may end the same exit call: the object
        // outlives both calls, and the later stopExitCall does nothing.
        const vln::sdk::HeldHandle exitCall = vln::sdk::holdingExitCall(context, kExitCallEndName, exit_call);
        if (exitCall.agent != nullptr) {
            exitCall.agent->stopExitCall(context, exitCall.object);
        }
    });
}

// The level reaches the agent as its name, which serves as the error name. Any non-zero
// mark_bt_as_error counts as true, so 2 marks the transaction just as 1 does.
void vln_exitcall_add_error(vln_exitcall_handle exit_call, vln_error_level level, const char* message,
                            int mark_bt_as_error) {
    guardedCall([&] {
        auto& context = vln::sdk::getGlobalContext();
        IAgent* agent = agentForExitCall(context, kExitCallAddErrorName, exit_call);
        if (agent == nullptr) {
            return;
        }
        if (isNullOrEmpty(message)) {
            // Written through the context at WARN, although the agent is known by now; the other
            // argument refusals in these functions that follow a found agent go through that agent
            // at ERROR.
            writeRepeatedRefusal(context, context, LogLevel::WARN, kExitCallEmptyErrorMessage, kExitCallAddErrorName);
            return;
        }
        agent->addErrorToExitCall(exit_call, vln::sdk::error_level_to_name(level), message, mark_bt_as_error != 0);
    });
}

// Returns -1 for a null handle, one no agent holds, or empty details. 0 means the details were
// handed to the agent, whose operation reports no result of its own.
int vln_exitcall_set_details(vln_exitcall_handle exit_call, const char* details) {
    return guardedCall(-1, [&] {
        IAgent* agent = agentForExitCall(vln::sdk::getGlobalContext(), kSetDetailsName, exit_call);
        if (agent == nullptr) {
            return -1;
        }
        if (isNullOrEmpty(details)) {
            writeRepeatedRefusal(vln::sdk::getGlobalContext(), *agent, LogLevel::ERROR, kEmptyDetails, kSetDetailsName);
            return -1;
        }
        agent->addDetailsToExitCall(exit_call, details);
        return 0;
    });
}

// A null or unknown handle yields the no-detection header instead of null, so the host can put the
// result on its request without a test.
const char* vln_exitcall_get_correlation_header(vln_exitcall_handle exit_call) {
    return guardedCall(kExitCallNoTxDetect, [&] {
        const vln::sdk::HeldHandle exitCall =
            vln::sdk::holdingExitCall(vln::sdk::getGlobalContext(), kCorrelationHeaderName, exit_call);
        if (exitCall.agent == nullptr) {
            return kExitCallNoTxDetect;
        }
        // The text belongs to the exit call and is not copied. The hold taken above ends with this
        // return, so the pointer is good only until the exit call ends, and a host that needs it
        // longer must copy it first.
        return exitCall.agent->getCorrelationHeaderForExitCall(exitCall.object).c_str();
    });
}

void vln_exitcall_store(vln_exitcall_handle exit_call, const char* guid) {
    guardedCall([&] {
        auto& context = vln::sdk::getGlobalContext();
        IAgent* agent = agentForExitCall(context, kExitCallStoreName, exit_call);
        if (agent == nullptr) {
            return;
        }
        if (isNullOrEmpty(guid)) {
            writeRepeatedRefusal(context, *agent, LogLevel::ERROR, kExitCallEmptyGuid, kExitCallStoreName);
            return;
        }
        // The agent does the storing, not the context directly, because it keeps the exit call
        // alive while the context's store takes its handle. False means the GUID was already
        // taken.
        if (!agent->storeExitCallGuid(context, exit_call, guid)) {
            writeMessage(*agent, LogLevel::ERROR, kExitCallDuplicateGuid, kExitCallStoreName);
        }
    });
}

// No agent is involved: the GUID store belongs to the context, which is also why the refusal goes
// through it. The result is a plain handle, not a hold, so each later call looks it up again.
vln_exitcall_handle vln_exitcall_get(const char* guid) {
    return guardedCall<vln_exitcall_handle>(nullptr, [&]() -> vln_exitcall_handle {
        auto& context = vln::sdk::getGlobalContext();
        if (isNullOrEmpty(guid)) {
            writeRepeatedRefusal(context, context, LogLevel::ERROR, kExitCallEmptyGuid, kExitCallGetName);
            return nullptr;
        }
        return context.getExitCallFromGuidRegistry(guid);
    });
}

// The lowest time accepted is 0: an exit call may have taken 0 ms, while -1 is refused.
void vln_exitcall_override_time_ms(vln_exitcall_handle exit_call, int64_t timeMS) {
    guardedCall([&] {
        vln::sdk::overrideTime(kExitCallOverrideTimeName, exit_call, timeMS, 0, kExitCallNegativeTime,
                               &agentForExitCall, &IAgent::overrideTimeTakenMsForExitCall);
    });
}

// The lowest time accepted is 1, since this is a point in time counted from the epoch and not a
// duration: 0 is refused here though the override of the time taken accepts it.
void vln_exitcall_override_start_time_ms(vln_exitcall_handle exit_call, int64_t timeMS) {
    guardedCall([&] {
        vln::sdk::overrideTime(kExitCallOverrideStartTimeName, exit_call, timeMS, 1, kExitCallNonPositiveStartTime,
                               &agentForExitCall, &IAgent::overrideStartTimeMsForExitCall);
    });
}

}  // extern "C"
