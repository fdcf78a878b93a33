// Business transactions and call-graph frames of the C interface: each function tests its
// arguments in a fixed order, finds the agent that holds the handle and makes one call on it
// (or on the SDK context, for the GUID store).

#include <cstdint>
#include <string>

#include "agent/core/TextOrEmpty.h"
#include "agent/core/Utf8String.h"
#include "sdk/CallBoundary.h"
#include "sdk/Context.h"
#include "sdk/HandleLookup.h"
#include "sdk/IAgent.h"
#include "sdk/PublicEnumNames.h"
#include "sdk/RepeatedRefusals.h"
#include "velanor.h"

using vln::agent::textOrEmpty;
using vln::sdk::agentForTransaction;
using vln::sdk::agentHoldingTransaction;
using vln::sdk::guardedCall;
using vln::sdk::IAgent;
using vln::sdk::IContext;
using vln::sdk::isNullOrEmpty;
using vln::sdk::isNullTransaction;
using vln::sdk::LogLevel;
using vln::sdk::writeMessage;
using vln::sdk::writeRepeatedRefusal;

namespace {

// The name is filled in before it was tested, so %2% can be empty here: the agent is looked up
// first and its absence is reported first.
const char* const kNoDefaultAgent =
    "%1%: E_NO_AGENT: no default agent for BT %2% (did you mean vln_bt_begin_with_app_context?)";
// Both begin functions share this text: %1% takes the calling function's name, so a message is
// tied to no single function.
const char* const kTransactionEmptyName = "%1%: E_INVALID_ARG: null/empty name for BT";
const char* const kTransactionEmptyContextName = "%1%: E_INVALID_ARG: null/empty context name";
// Takes three values in this order: the function, the context name asked for and the transaction's
// name, the last possibly empty because it is tested only after the agent is found.
const char* const kNoNamedAgent = "%1%: E_NO_AGENT: no agent named %2% for BT %3%";
// Logged by vln_bt_begin_with_app_context alone; vln_bt_begin hands back the same null without a
// line.
const char* const kNothingStarted = "%1%: E_SKIPPED: libagent returned null handle for BT name=%2%";
const char* const kTransactionEmptyErrorMessage = "%1%: E_INVALID_ARG: null/empty error message";
const char* const kEmptyUrl = "%1%: E_INVALID_ARG: null/empty URL";
const char* const kEmptyKey = "%1%: E_INVALID_ARG: null/empty key";
const char* const kEmptyValue = "%1%: E_INVALID_ARG: null/empty value";
// Shared by vln_bt_store, which writes it through the transaction's agent, and vln_bt_get, which
// has no transaction and writes it through the context.
const char* const kTransactionEmptyGuid = "%1%: E_INVALID_ARG: null/empty guid";
const char* const kTransactionDuplicateGuid = "%1%: E_DUPE_GUID: guid used with another bt";
const char* const kTransactionNegativeTime = "%1%: E_INVALID_ARG: BT time cannot be negative";
const char* const kTransactionNonPositiveStartTime = "%1%: E_INVALID_ARG: BT start time cannot be zero or negative";
const char* const kNullClassName = "%1%: E_INVALID_ARG: null class name";
const char* const kEmptyMethodName = "%1%: E_INVALID_ARG: null or empty method name";
const char* const kEmptyFileName = "%1%: E_INVALID_ARG: null or empty file name";
const char* const kTransactionNullFrame = "%1%: E_INVALID_ARG: null frame handle";

// These fill %1% of the messages above. Each has to stay equal to the exported function that
// passes it, since nothing ties the two together and a wrong one would send the reader of the log
// to another call.
const char* const kTransactionBeginName = "vln_bt_begin";
const char* const kBeginWithContextName = "vln_bt_begin_with_app_context";
const char* const kTransactionEndName = "vln_bt_end";
const char* const kTransactionAddErrorName = "vln_bt_add_error";
const char* const kSetUrlName = "vln_bt_set_url";
const char* const kAddUserDataName = "vln_bt_add_user_data";
const char* const kTransactionStoreName = "vln_bt_store";
const char* const kTransactionGetName = "vln_bt_get";
const char* const kIsSnapshottingName = "vln_bt_is_snapshotting";
const char* const kEnableSnapshotName = "vln_bt_enable_snapshot";
const char* const kTransactionOverrideTimeName = "vln_bt_override_time_ms";
const char* const kTransactionOverrideStartTimeName = "vln_bt_override_start_time_ms";
const char* const kFrameBeginName = "vln_frame_begin";
const char* const kFrameEndName = "vln_frame_end";

// Every transaction of the C interface has this entry point type.
const vln::agent::utf8::string kWebEntryPoint("WEB");
// The core error code of the C interface's errors.
constexpr int kNoErrorCode = 0;
// Lets the core take a frame's own measured duration.
constexpr int kMeasuredFrameTime = -1;

// The transaction's agent when the handle is non-null and held, and the text is non-empty;
// null after the first refusal, the text's through the agent.
IAgent* agentForTransactionText(IContext& context, const char* function, vln_bt_handle bt, const char* text,
                                const char* refusal) {
    // The handle comes first because the text's refusal is written through the agent it leads to.
    // A call with both a bad handle and an empty text is therefore refused for the handle alone.
    IAgent* agent = agentForTransaction(context, function, bt);
    if (agent != nullptr && isNullOrEmpty(text)) {
        writeRepeatedRefusal(context, *agent, LogLevel::ERROR, refusal, function);
        return nullptr;
    }
    return agent;
}

}  // namespace

extern "C" {

// Needs the default agent before anything else, then a non-empty name. A null result can mean no
// agent, a refused name, or that the agent started nothing; the last leaves no message from this
// function.
vln_bt_handle vln_bt_begin(const char* name, const char* correlation_header) {
    return guardedCall<vln_bt_handle>(nullptr, [&]() -> vln_bt_handle {
        auto& context = vln::sdk::getGlobalContext();
        IAgent* agent = context.getDefaultAgent();
        if (agent == nullptr) {
            // The name has not been tested at this point and may be null, hence textOrEmpty.
            writeMessage(context, LogLevel::ERROR, kNoDefaultAgent, kTransactionBeginName, textOrEmpty(name));
            return nullptr;
        }
        if (isNullOrEmpty(name)) {
            writeRepeatedRefusal(context, *agent, LogLevel::ERROR, kTransactionEmptyName, kTransactionBeginName);
            return nullptr;
        }
        // The correlation header is the one optional argument: it is not tested, and textOrEmpty
        // stands between a null one and the agent.
        return agent->startBusinessTransaction(name, kWebEntryPoint, textOrEmpty(correlation_header));
    });
}

// The tests build on each other: the context name is needed to find the agent, and the agent is
// needed to write the refusal of an empty transaction name. Moving the name's test up would leave
// no agent to write it through.
vln_bt_handle vln_bt_begin_with_app_context(const char* context_name, const char* name,
                                            const char* correlation_header) {
    return guardedCall<vln_bt_handle>(nullptr, [&]() -> vln_bt_handle {
        auto& context = vln::sdk::getGlobalContext();
        if (isNullOrEmpty(context_name)) {
            // No agent is known yet, so the context is passed a second time, in the place where
            // the later refusal passes the agent.
            writeRepeatedRefusal(context, context, LogLevel::ERROR, kTransactionEmptyContextName,
                                 kBeginWithContextName);
            return nullptr;
        }
        IAgent* agent = context.getAgent(context_name);
        if (agent == nullptr) {
            writeMessage(context, LogLevel::ERROR, kNoNamedAgent, kBeginWithContextName, context_name,
                         textOrEmpty(name));
            return nullptr;
        }
        if (isNullOrEmpty(name)) {
            writeRepeatedRefusal(context, *agent, LogLevel::ERROR, kTransactionEmptyName, kBeginWithContextName);
            return nullptr;
        }
        vln_bt_handle bt = agent->startBusinessTransaction(name, kWebEntryPoint, textOrEmpty(correlation_header));
        // A null from the agent is no misuse by the caller, so it is noted at DEBUG, unlike the
        // refusals above at ERROR, and handed back as it is.
        if (bt == nullptr) {
            writeMessage(context, LogLevel::DEBUG, kNothingStarted, kBeginWithContextName, name);
        }
        return bt;
    });
}

void vln_bt_end(vln_bt_handle bt) {
    // endTransaction is not among the using declarations above; it is found through the namespace
    // of its context argument.
    guardedCall([&] { endTransaction(vln::sdk::getGlobalContext(), kTransactionEndName, bt); });
}

// Tests the handle for null, then the message, and looks for the holding agent last. An empty
// message is thus refused even when no agent holds the handle, and its refusal goes through the
// context, unlike in the functions built on agentForTransactionText.
void vln_bt_add_error(vln_bt_handle bt, vln_error_level level, const char* message, int mark_bt_as_error) {
    guardedCall([&] {
        auto& context = vln::sdk::getGlobalContext();
        if (isNullTransaction(context, kTransactionAddErrorName, bt, LogLevel::TRACE)) {
            return;
        }
        if (isNullOrEmpty(message)) {
            writeRepeatedRefusal(context, context, LogLevel::WARN, kTransactionEmptyErrorMessage,
                                 kTransactionAddErrorName);
            return;
        }
        IAgent* agent = agentHoldingTransaction(context, kTransactionAddErrorName, bt);
        if (agent != nullptr) {
            // The level travels as its name and the C flag as a bool: 0 leaves mark_bt_as_error
            // false, while 1, 2 or -1 make it true.
            agent->addErrorToBusinessTransaction(bt, vln::sdk::error_level_to_name(level), message, kNoErrorCode,
                                                 mark_bt_as_error != 0);
        }
    });
}

// Both refusals, of the handle and of an empty URL, happen in agentForTransactionText; a null
// agent here only means that one of them took place.
void vln_bt_set_url(vln_bt_handle bt, const char* url) {
    guardedCall([&] {
        IAgent* agent = agentForTransactionText(vln::sdk::getGlobalContext(), kSetUrlName, bt, url, kEmptyUrl);
        if (agent != nullptr) {
            agent->setUrlForBusinessTransaction(bt, url);
        }
    });
}

void vln_bt_add_user_data(vln_bt_handle bt, const char* key, const char* value) {
    guardedCall([&] {
        // The key is tested together with the handle, the value only afterwards. With both texts
        // empty, the key's refusal is the one written, and the agent gets a pair only when both
        // are non-empty.
        IAgent* agent = agentForTransactionText(vln::sdk::getGlobalContext(), kAddUserDataName, bt, key, kEmptyKey);
        if (agent == nullptr) {
            return;
        }
        if (isNullOrEmpty(value)) {
            writeRepeatedRefusal(vln::sdk::getGlobalContext(), *agent, LogLevel::ERROR, kEmptyValue, kAddUserDataName);
            return;
        }
        agent->addUserDataToBusinessTransaction(bt, key, value);
    });
}

void vln_bt_store(vln_bt_handle bt, const char* guid) {
    guardedCall([&] {
        auto& context = vln::sdk::getGlobalContext();
        IAgent* agent = agentForTransactionText(context, kTransactionStoreName, bt, guid, kTransactionEmptyGuid);
        // The context goes along because the GUID store belongs to it, not to the agent. Whatever
        // makes the agent return false is reported to the log as a duplicate GUID; the caller of
        // this void function learns nothing of it.
        if (agent != nullptr && !agent->storeBusinessTransactionGuid(context, bt, guid)) {
            writeMessage(*agent, LogLevel::ERROR, kTransactionDuplicateGuid, kTransactionStoreName);
        }
    });
}

// Involves no agent: the GUID is looked up straight in the context's store, and the result is
// returned unchanged.
vln_bt_handle vln_bt_get(const char* guid) {
    return guardedCall<vln_bt_handle>(nullptr, [&]() -> vln_bt_handle {
        auto& context = vln::sdk::getGlobalContext();
        if (isNullOrEmpty(guid)) {
            writeRepeatedRefusal(context, context, LogLevel::ERROR, kTransactionEmptyGuid, kTransactionGetName);
            return nullptr;
        }
        return context.getBusinessTransactionFromGuidRegistry(guid);
    });
}

// The answer 0 covers both a transaction that is not snapshotting and a refused handle; the caller
// cannot tell them apart by the value.
char vln_bt_is_snapshotting(vln_bt_handle bt) {
    return guardedCall<char>(0, [&]() -> char {
        IAgent* agent = agentForTransaction(vln::sdk::getGlobalContext(), kIsSnapshottingName, bt);
        // The && binds before the ?:, so a null agent yields 0 without being called, and the
        // agent's bool becomes exactly 1 or 0.
        return agent != nullptr && agent->isBusinessTransactionSnapshotting(bt) ? 1 : 0;
    });
}

// Returns 1 only when an agent was found for the handle and it reported success; a refused handle
// gives 0 as well.
int vln_bt_enable_snapshot(vln_bt_handle bt) {
    return guardedCall(0, [&] {
        IAgent* agent = agentForTransaction(vln::sdk::getGlobalContext(), kEnableSnapshotName, bt);
        return agent != nullptr && agent->enableBusinessTransactionSnapshot(bt) ? 1 : 0;
    });
}

void vln_bt_override_time_ms(vln_bt_handle bt, int64_t timeMS) {
    guardedCall([&] {
        // The 0 goes with the message that refuses negative times, so a duration of zero is
        // acceptable; the start time below passes 1 with a message that refuses zero too.
        vln::sdk::overrideTime(kTransactionOverrideTimeName, bt, timeMS, 0, kTransactionNegativeTime,
                               &agentForTransaction, &IAgent::overrideTimeTakenMsForBusinessTransaction);
    });
}

void vln_bt_override_start_time_ms(vln_bt_handle bt, int64_t timeMS) {
    guardedCall([&] {
        vln::sdk::overrideTime(kTransactionOverrideStartTimeName, bt, timeMS, 1, kTransactionNonPositiveStartTime,
                               &agentForTransaction, &IAgent::overrideStartTimeMsForBusinessTransaction);
    });
}

// Refuses in the order handle, class name, method name, file, and stops at the first. The three
// texts are refused at WARN through the context, because the agent that holds the transaction is
// looked up only once they have all passed.
vln_frame_handle vln_frame_begin(vln_bt_handle bt, vln_frame_type frame_type, const char* class_name,
                                 const char* method_name, const char* file, int line_number) {
    return guardedCall<vln_frame_handle>(nullptr, [&]() -> vln_frame_handle {
        auto& context = vln::sdk::getGlobalContext();
        if (isNullTransaction(context, kFrameBeginName, bt, LogLevel::TRACE)) {
            return nullptr;
        }
        // An empty class name is fine: plain functions have none.
        if (class_name == nullptr) {
            writeRepeatedRefusal(context, context, LogLevel::WARN, kNullClassName, kFrameBeginName);
            return nullptr;
        }
        if (isNullOrEmpty(method_name)) {
            writeRepeatedRefusal(context, context, LogLevel::WARN, kEmptyMethodName, kFrameBeginName);
            return nullptr;
        }
        if (isNullOrEmpty(file)) {
            writeRepeatedRefusal(context, context, LogLevel::WARN, kEmptyFileName, kFrameBeginName);
            return nullptr;
        }
        // Comes after the texts, so a call with an unknown handle and an empty file name is
        // refused for the file name.
        IAgent* agent = agentHoldingTransaction(context, kFrameBeginName, bt);
        if (agent == nullptr) {
            return nullptr;
        }
        return agent->beginFrameInBusinessTransaction(bt, frame_type, class_name, method_name, file, line_number);
    });
}

// Unlike vln_frame_begin, this finds the transaction's agent before it looks at the other
// argument: with both handles null, the transaction's is the one refused.
void vln_frame_end(vln_bt_handle bt, vln_frame_handle frame) {
    guardedCall([&] {
        auto& context = vln::sdk::getGlobalContext();
        IAgent* agent = agentForTransaction(context, kFrameEndName, bt);
        if (agent == nullptr) {
            return;
        }
        if (frame == nullptr) {
            writeRepeatedRefusal(context, context, LogLevel::ERROR, kTransactionNullFrame, kFrameEndName);
            return;
        }
        // The constant in the last argument stands in the place of a duration, since the C
        // interface takes none from its caller.
        agent->endFrameInBusinessTransaction(bt, frame, kMeasuredFrameTime);
    });
}

}  // extern "C"
