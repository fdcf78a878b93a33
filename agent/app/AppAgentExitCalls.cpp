// The application agent's operations on the exit calls of running business transactions.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "agent/app/AppAgent.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/transactions/AnalyticsCollector.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"
#include "agent/transactions/context/ExitCallFactory.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

namespace vln {
namespace agent {

namespace {

const char* const kNullExitPointType = "Passing null exitPointType to createExitCall";
const char* const kValidationNull = "Error in Validation: null exit call";
// Logged for an address that exitCalls_ does not know and also for a held call that has already
// stopped.
const char* const kValidationInvalid = "Error in Validation: exit call %1% is invalid";
const char* const kValidationNoBackend = "Error in Validation: exit call %1% has an invalid backend";
const char* const kStartNull = "Calling start on a null exit call";
const char* const kStartInvalid = "Passing invalid exit call %1% to startExitCall";
const char* const kStarted = "Started exit call %1% with properties %2%";
const char* const kStopped = "Stopped exit call %1%";
const char* const kPropertyNull = "Adding identifying property to a null exit call";
const char* const kPropertyAfterBackend =
    "Adding identifying property to an exit call that already has a backend and has started, property: %1%, "
    "value: %2%";
const char* const kPropertyAdded = "Added property %1%=%2% to exit call %3%";
const char* const kResolutionNull = "Disabling agent resolution on a null exit call";
const char* const kResolutionDisabled = "Disabling agent resolution to exit call %1%";
const char* const kDetailsNull = "Setting details for a null exit call";
// Shared by setTimeTakenMillisForExitCall and setStartTimeMillisForExitCall, so the line alone
// does not tell which of them got the null.
const char* const kTimeNull = "Setting time taken for a null exit call";
const char* const kHeaderNull = "Null exit call passed to getCorrelationHeader";
const char* const kPropagationDisabled = "Propogation disabled for exit call %1%";
const char* const kHeaderUsed = "Exit call %1% will use correlation header \"%2%\"";
const char* const kCallbackWithoutBt = "Null BT handle in BT context passed to startAsyncCallback";
// Logged when the carrier is null; a null exitCall is reported earlier, by checkExitCall with
// kValidationNull.
const char* const kCallbackWithoutExitCall = "Null exit call passed to startAsyncCallback";

}  // namespace

// Looks the address up in exitCalls_ and casts it only once an entry is found, so an unknown or
// stale address is never dereferenced here. The result shares ownership of the context, which
// keeps the context alive while the caller works on the call, even if the entry is removed in the
// meantime. An unknown address gives an empty result and no log line.
AppAgent::RunningExitCall AppAgent::findExitCall(void* exitCall) const {
    std::shared_ptr<BusinessTransactionContext> context = exitCalls_.find(exitCall);
    if (!context) {
        return {};
    }
    return {static_cast<ExitCall*>(exitCall), std::move(context)};
}

// Removing the entry gives up its share in the context. A caller that still needs the context
// afterwards must hold its own share, as stopExitCall does through its RunningExitCall.
void AppAgent::forgetExitCall(void* exitCall) const { exitCalls_.take(exitCall); }

// By the context's own exit calls: a drop then costs what they cost, where a look at every
// running exit call made a purge of many abandoned requests quadratic. Their entries are taken
// after the context's mutex, so that none of the references they hold goes under it.
void AppAgent::forgetExitCallsOf(BusinessTransactionContext& context) const {
    std::vector<void*> addresses;
    context.forEachExitCall([&addresses](ExitCall& exitCall) { addresses.push_back(&exitCall); });
    for (void* const address : addresses) {
        // The entry goes only if it still holds this very context. An address that was never
        // entered, or whose entry belongs to another context, is passed over without harm to that
        // other entry.
        exitCalls_.takeIf(address, [&context](const std::shared_ptr<BusinessTransactionContext>& held) {
            return held.get() == &context;
        });
    }
}

// Finds the context for the handle and passes it to the overload that takes a context. The result
// is not entered in exitCalls_; the createExitCall form that returns an address does that.
AppAgent::RunningExitCall AppAgent::createHeldExitCall(void* handle, const utf8::string& exitPointType,
                                                       const utf8::string& exitPointSubtype,
                                                       const utf8::string& category, const utf8::string& displayName,
                                                       const utf8::string& addKey, ExitCallType type,
                                                       bool identify) const {
    // A missing type is refused before the handle is looked up, by the context's form.
    const bool typeGiven = !exitPointType.empty() || type == ASYNC_IN_PROCESS;
    // A null context with typeGiven false is passed on deliberately: the other overload tests the
    // same condition first, logs the missing type and returns before it uses the context. The two
    // conditions must therefore stay in step. With a type given, a null context means the lookup
    // failed, and the method ends below.
    std::shared_ptr<BusinessTransactionContext> context =
        typeGiven ? findTransaction(handle, "createExitCall") : nullptr;
    if (typeGiven && !context) {
        return {};
    }
    return createHeldExitCall(std::move(context), exitPointType, exitPointSubtype, category, displayName, addKey, type,
                              identify);
}

AppAgent::RunningExitCall AppAgent::createHeldExitCall(std::shared_ptr<BusinessTransactionContext> context,
                                                       const utf8::string& exitPointType,
                                                       const utf8::string& exitPointSubtype,
                                                       const utf8::string& category, const utf8::string& displayName,
                                                       const utf8::string& addKey, ExitCallType type,
                                                       bool identify) const {
    // An in-process asynchronous call is the one kind that may come without a type, as
    // createInProcessAsyncExitCall does.
    if (exitPointType.empty() && type != ASYNC_IN_PROCESS) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kNullExitPointType;
        return {};
    }
    // A missing subtype falls back to the type: type "HTTP" with an empty subtype is created with
    // subtype "HTTP". For an in-process call with neither, both stay empty.
    const std::string& subtype = exitPointSubtype.empty() ? exitPointType.data() : exitPointSubtype.data();
    std::unique_ptr<ExitCall> exitCall = context->appAgentState().exitCallFactory->createExitCall(
        type, *context, exitPointType.data(), subtype, category.data(), displayName.data(), addKey.data(), identify);
    if (!exitCall) {
        return {};
    }
    // The plain pointer is taken before the move, since exitCall is null once the context has
    // taken ownership. It is valid only as long as the context keeps the call, which is why it is
    // returned together with a share in that context.
    ExitCall* const created = exitCall.get();
    context->addExitCall(std::move(exitCall));
    return {created, std::move(context)};
}

// The address-based form: it creates the call and enters it in exitCalls_, so that later
// operations can find the context from the address alone. Null is returned when the type is
// missing, the handle is not found or the factory makes no call, and nothing is entered then.
void* AppAgent::createExitCall(void* handle, const utf8::string& exitPointType, const utf8::string& exitPointSubtype,
                               const utf8::string& category, const utf8::string& displayName,
                               const utf8::string& addKey, ExitCallType type, bool identify) const {
    RunningExitCall call =
        createHeldExitCall(handle, exitPointType, exitPointSubtype, category, displayName, addKey, type, identify);
    if (!call) {
        return nullptr;
    }
    void* address = call.exitCall;
    // The entry's share in the context lasts until forgetExitCall or forgetExitCallsOf removes it,
    // so a call that is never stopped keeps its context alive until then.
    exitCalls_.put(address, std::move(call.context));
    return address;
}

void* AppAgent::createExitCall(void* handle, const utf8::string& exitPointType, const utf8::string& exitPointSubtype,
                               const utf8::string& category, const utf8::string& displayName,
                               const utf8::string& addKey, bool identify) const {
    return createExitCall(handle, exitPointType, exitPointSubtype, category, displayName, addKey, SYNC, identify);
}

void* AppAgent::createExitCall(void* handle, const utf8::string& exitPointType, const utf8::string& exitPointSubtype,
                               const utf8::string& category, const utf8::string& displayName, bool identify) const {
    return createExitCall(handle, exitPointType, exitPointSubtype, category, displayName, utf8::string(), identify);
}

void* AppAgent::createAsyncExitCall(void* handle, const utf8::string& exitPointType,
                                    const utf8::string& exitPointSubtype, const utf8::string& category,
                                    const utf8::string& displayName, const utf8::string& addKey, bool identify) const {
    return createExitCall(handle, exitPointType, exitPointSubtype, category, displayName, addKey, ASYNC, identify);
}

// Passes empty type, subtype, category and display name, which the ASYNC_IN_PROCESS type makes
// acceptable. Such a call is also started without a backend and passes reportsCompletely without
// one.
void* AppAgent::createInProcessAsyncExitCall(void* handle, const utf8::string& addKey) const {
    return createExitCall(handle, utf8::string(), utf8::string(), utf8::string(), utf8::string(), addKey,
                          ASYNC_IN_PROCESS, false);
}

// Tests membership in exitCalls_ and nothing more, without logging. A call just created, still
// lacking a backend, is valid here although checkExitCall may refuse it.
bool AppAgent::isValidExitCall(void* exitCall) const { return static_cast<bool>(findExitCall(exitCall)); }

// The share in the context ends with this statement, so the returned pointer relies on the entry
// in exitCalls_ or another owner to keep the call alive. Use checkExitCall where the call must
// outlive a concurrent removal.
ExitCall* AppAgent::validateExitCall(void* exitCall) const { return checkExitCall(exitCall).exitCall; }

// The gate for operations that take an address: it refuses null, then an address not in
// exitCalls_, then a call that lacks a backend it needs. The order matters, because the backend
// test dereferences the call and may run only after the lookup has succeeded. A refusal logs one
// warning and gives an empty result.
AppAgent::RunningExitCall AppAgent::checkExitCall(void* exitCall) const {
    if (exitCall == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kValidationNull;
        return {};
    }
    RunningExitCall call = findExitCall(exitCall);
    if (!call) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kValidationInvalid) % exitCall;
        return {};
    }
    if (!reportsCompletely(*call.exitCall)) {
        return {};
    }
    return call;
}

// A held call once stopped is what an address is once forgotten by the exit-call set.
bool AppAgent::isRunningAndComplete(const ExitCall& exitCall) const {
    if (exitCall.state() == ExitCall::STOPPED) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kValidationInvalid) % static_cast<const void*>(&exitCall);
        return false;
    }
    return reportsCompletely(exitCall);
}

// A backend is required only where startExitCall would associate one. In-process calls and calls
// with transaction detection disabled are started without that step, so they pass as they are.
bool AppAgent::reportsCompletely(const ExitCall& exitCall) const {
    if (exitCall.exitCallType() == ASYNC_IN_PROCESS || exitCall.isTxnDetectionDisabled() || exitCall.hasBackend()) {
        return true;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
        << boost::format(kValidationNoBackend) % static_cast<const void*>(&exitCall);
    return false;
}

void AppAgent::startExitCall(void* exitCall) const {
    if (exitCall == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kStartNull;
        return;
    }
    // Uses findExitCall rather than checkExitCall because the backend is associated by the start
    // itself. An ordinary call has none yet, and checkExitCall would refuse it.
    const RunningExitCall call = findExitCall(exitCall);
    if (!call) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kStartInvalid) % exitCall;
        return;
    }
    startExitCall(call);
}

void AppAgent::startExitCall(const RunningExitCall& call) const {
    ExitCall& started = *call.exitCall;
    AppAgentState& state = call.context->appAgentState();
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kStarted) % static_cast<const void*>(&started) % started.identifyingProperties();
    // This condition mirrors reportsCompletely: the calls that skip the association here are those
    // accepted there without a backend. A change to one needs the same change to the other, or
    // calls could be started that can never be stopped.
    if (started.exitCallType() != ASYNC_IN_PROCESS && !started.isTxnDetectionDisabled()) {
        started.associateWithBackendAndStart(*state.backendRegistry);
    } else {
        started.start();
    }
    // Done for calls with and without a backend, and after the start, so that the association has
    // been attempted by the time the context is told of the call.
    call.context->addBackendCall(started);
}

// The call is stopped first, then its address is forgotten, and last a transaction waiting for it
// gets another chance to finish. A second stop with the same address no longer finds an entry, so
// it logs a warning and changes nothing.
void AppAgent::stopExitCall(void* exitCall) const {
    const RunningExitCall call = checkExitCall(exitCall);
    if (!call) {
        return;
    }
    stopCompleteExitCall(*call.exitCall);
    // This may drop the last share held by exitCalls_ in the context; the local call keeps the
    // context alive for the next step.
    forgetExitCall(exitCall);
    completeWaitingStop(*call.context);
}

void AppAgent::stopExitCall(const RunningExitCall& call) const { stopExitCall(*call.exitCall, *call.context); }

// The held form works without an address entry, so there is nothing to forget. The STOPPED state
// set by the first stop is what turns a repeated stop away.
void AppAgent::stopExitCall(ExitCall& exitCall, BusinessTransactionContext& context) const {
    if (!isRunningAndComplete(exitCall)) {
        return;
    }
    stopCompleteExitCall(exitCall);
    completeWaitingStop(context);
}

// Expects a call that has already been checked; both forms of stopExitCall do so before they come
// here.
void AppAgent::stopCompleteExitCall(ExitCall& exitCall) const {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kStopped) % static_cast<const void*>(&exitCall);
    exitCall.stop();
}

// Finishes a transaction whose own stop was put off while exit calls were open. In another state
// nothing happens, so stopping an exit call does not end a transaction that is still running.
void AppAgent::completeWaitingStop(BusinessTransactionContext& context) const {
    if (context.state() == BusinessTransactionContext::WAITING_FOR_EXIT_CALLS) {
        context.appAgentState().businessTransactionRegistry->stopBusinessTransaction(context);
        // The state is read again because the attempt need not succeed: the transaction may go on
        // waiting. It is forgotten only once it is really STOPPED, as a waiting one must still be
        // found by its handle.
        if (context.state() == BusinessTransactionContext::STOPPED) {
            forgetTransaction(context);
        }
    }
}

void AppAgent::addIdentifyingPropertyToExitCall(void* exitCall, const utf8::string& name,
                                                const utf8::string& value) const {
    if (exitCall == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kPropertyNull;
        return;
    }
    // The address is not looked up in exitCalls_ here, so the caller must pass an exit call that
    // is still alive. The same holds for the other setters below that cast directly.
    ExitCall& call = *static_cast<ExitCall*>(exitCall);
    // Identifying properties are taken only until the call has a backend; a later one is logged as
    // a warning and dropped.
    if (call.hasBackend()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kPropertyAfterBackend) % name % value;
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kPropertyAdded) % name % value % exitCall;
    call.addIdentifyingProperty(name.data(), value.data());
}

void AppAgent::addIdentifyingPropertiesToExitCall(void* exitCall, const IdentifyingProperties& properties) const {
    if (exitCall == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kPropertyNull;
        return;
    }
    ExitCall& call = *static_cast<ExitCall*>(exitCall);
    // Read once for the whole set, so the log lines and the outcome agree: either the complete set
    // is added or none of it. The answer also picks the level asked about below, WARN for a
    // refusal and DEBUG for an addition.
    const bool refused = call.hasBackend();
    // The set is walked only for the lines: every exit call of a declared backend comes here.
    if (logger().shouldLog(AGENT_CHANNEL, DEFAULT_LOG_COMPONENT_NAME, refused ? LogLevel::WARN : LogLevel::DEBUG)) {
        for (const auto& property : properties) {
            if (refused) {
                VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
                    << boost::format(kPropertyAfterBackend) % property.first % property.second;
            } else {
                VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
                    << boost::format(kPropertyAdded) % property.first % property.second % exitCall;
            }
        }
    }
    // Stands outside the logging block, because the properties must be added even when the log
    // level suppresses the lines.
    if (!refused) {
        call.addIdentifyingProperties(properties);
    }
}

void AppAgent::disableResolutionForExitCall(void* exitCall) const {
    if (exitCall == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kResolutionNull;
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kResolutionDisabled) % exitCall;
    static_cast<ExitCall*>(exitCall)->disableResolution();
}

void AppAgent::addDetailsToExitCall(void* exitCall, const utf8::string& details) const {
    if (exitCall == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kDetailsNull;
        return;
    }
    static_cast<ExitCall*>(exitCall)->setDetails(details.data());
}

void AppAgent::setTimeTakenMillisForExitCall(void* exitCall, std::int64_t millis) const {
    if (exitCall == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kTimeNull;
        return;
    }
    ExitCall& call = *static_cast<ExitCall*>(exitCall);
    // The override is set before the context is asked about a snapshot, so that the check runs
    // with the new time already in place.
    call.setTimeOverrideMillis(millis);
    call.context().startSnapshotIfNeeded();
}

void AppAgent::setStartTimeMillisForExitCall(void* exitCall, std::int64_t millis) const {
    if (exitCall == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kTimeNull;
        return;
    }
    // Unlike the time taken, a new start time does not prompt a snapshot check.
    static_cast<ExitCall*>(exitCall)->setStartTimeOverrideMillis(millis);
}

// Returns the default header for a null call and for one with transaction detection disabled, so
// callers get a usable string without testing for failure. Otherwise the header comes from the
// call itself.
std::string AppAgent::getCorrelationHeader(void* exitCall) const {
    if (exitCall == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kHeaderNull;
        return kDefaultCorrelationHeader;
    }
    const ExitCall& call = *static_cast<ExitCall*>(exitCall);
    if (call.isTxnDetectionDisabled()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kPropagationDisabled) % exitCall;
        return kDefaultCorrelationHeader;
    }
    std::string header = call.outgoingHeader();
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kHeaderUsed) % exitCall % header;
    return header;
}

// Reports the error without a stack trace and with status code 0, the value passed here by the
// variants that have no HTTP status. The name goes through as given, even if empty.
void AppAgent::addErrorToExitCall(void* exitCall, const utf8::string& name, const utf8::string& message,
                                  bool markBtAsError) const {
    reportExitCallError(exitCall, utf8::string(), name, utf8::string(), message, StackTraceData(), 0, markBtAsError);
}

// Has no name to offer, so it takes the route through addStackTraceErrorToExitCall, which replaces
// the empty name with the one the exit call supplies.
void AppAgent::addErrorToExitCall(void* exitCall, const utf8::string& message, const StackTraceData& stackTrace,
                                  bool markBtAsError) const {
    addStackTraceErrorToExitCall(exitCall, utf8::string(), utf8::string(), utf8::string(), message, stackTrace, 0,
                                 markBtAsError);
}

void AppAgent::addErrorToExitCall(void* exitCall, const utf8::string& keyPrefix, const utf8::string& name,
                                  const utf8::string& summary, const utf8::string& message,
                                  const std::vector<StackTraceData>& stackTraces, bool markBtAsError) const {
    // Only the first trace is reported: of three traces the second and third are ignored, and an
    // empty list becomes an empty StackTraceData instead of an access to a missing front element.
    reportExitCallError(exitCall, keyPrefix, name, summary, message,
                        stackTraces.empty() ? StackTraceData() : stackTraces.front(), 0, markBtAsError);
}

void AppAgent::addHttpErrorToExitCall(void* exitCall, const utf8::string& name, const utf8::string& message,
                                      int httpStatusCode, bool markBtAsError) const {
    reportExitCallError(exitCall, utf8::string(), name, utf8::string(), message, StackTraceData(), httpStatusCode,
                        markBtAsError);
}

void AppAgent::addHttpErrorToExitCall(void* exitCall, const utf8::string& message, const StackTraceData& stackTrace,
                                      int httpStatusCode, bool markBtAsError) const {
    addStackTraceErrorToExitCall(exitCall, utf8::string(), utf8::string(), utf8::string(), message, stackTrace,
                                 httpStatusCode, markBtAsError);
}

void AppAgent::addHttpErrorToExitCall(void* exitCall, const utf8::string& keyPrefix, const utf8::string& name,
                                      const utf8::string& summary, const utf8::string& message,
                                      const std::vector<StackTraceData>& stackTraces, int httpStatusCode,
                                      bool markBtAsError) const {
    // As in the variant without a status, only the first trace counts. An empty name is replaced
    // further on by the exit call's own.
    addStackTraceErrorToExitCall(exitCall, keyPrefix, name, summary, message,
                                 stackTraces.empty() ? StackTraceData() : stackTraces.front(), httpStatusCode,
                                 markBtAsError);
}

// Resolves the address and hands over to the held form. The local call keeps the context alive
// until the report is done.
void AppAgent::addStackTraceErrorToExitCall(void* exitCall, const utf8::string& keyPrefix, const utf8::string& name,
                                            const utf8::string& summary, const utf8::string& message,
                                            const StackTraceData& stackTrace, int httpStatusCode,
                                            bool markBtAsError) const {
    const RunningExitCall call = checkExitCall(exitCall);
    if (!call) {
        return;
    }
    addStackTraceErrorToExitCall(call, keyPrefix, name, summary, message, stackTrace, httpStatusCode, markBtAsError);
}

void AppAgent::addStackTraceErrorToExitCall(const RunningExitCall& call, const utf8::string& keyPrefix,
                                            const utf8::string& name, const utf8::string& summary,
                                            const utf8::string& message, const StackTraceData& stackTrace,
                                            int httpStatusCode, bool markBtAsError) const {
    // Checked before the exit call is asked for a name. A stopped call is turned away here with
    // one warning, whereas going on would log the same refusal again in reportExitCallError.
    if (!isRunningAndComplete(*call.exitCall)) {
        return;
    }
    // A given name wins: with "Timeout" the report says "Timeout", and only an empty name is
    // replaced by getErrorADDName.
    const utf8::string errorName = name.empty() ? utf8::string(call.exitCall->getErrorADDName()) : name;
    reportExitCallError(call, keyPrefix, errorName, summary, message, stackTrace, httpStatusCode, markBtAsError);
}

void AppAgent::reportExitCallError(void* exitCall, const utf8::string& keyPrefix, const utf8::string& name,
                                   const utf8::string& summary, const utf8::string& message,
                                   const StackTraceData& stackTrace, int httpStatusCode, bool markBtAsError) const {
    const RunningExitCall call = checkExitCall(exitCall);
    if (!call) {
        return;
    }
    reportExitCallError(call, keyPrefix, name, summary, message, stackTrace, httpStatusCode, markBtAsError);
}

void AppAgent::reportExitCallError(const RunningExitCall& call, const utf8::string& keyPrefix, const utf8::string& name,
                                   const utf8::string& summary, const utf8::string& message,
                                   const StackTraceData& stackTrace, int httpStatusCode, bool markBtAsError) const {
    // Held calls can reach this form without having passed checkExitCall, so the test is made here
    // as well. For calls that came by address it also catches a stop that happened since the
    // lookup.
    if (!isRunningAndComplete(*call.exitCall)) {
        return;
    }
    call.exitCall->reportError(keyPrefix.data(), name.data(), summary.data(), message.data(), stackTrace,
                               httpStatusCode, markBtAsError);
}

void AppAgent::addSnapshotExitCallProperties(void* exitCall, const utf8::string& name, const utf8::string& value) {
    // Because of checkExitCall, an ordinary call accepts snapshot properties only once it has a
    // backend, which is the opposite of the identifying properties above.
    const RunningExitCall call = checkExitCall(exitCall);
    if (!call) {
        return;
    }
    call.exitCall->addSnapshotProperties(name.data(), value.data());
}

void AppAgent::addAnalyticsExitCallData(void* exitCall, const utf8::string& key,
                                        const AnalyticsCollectorInterface::UserDataValue& value) {
    // With analytics disabled this returns before the lookup, so a null or unknown exit call is
    // not even logged.
    if (!appAgentState()->analyticsCollector->isEnabled()) {
        return;
    }
    const RunningExitCall call = checkExitCall(exitCall);
    if (!call) {
        return;
    }
    call.exitCall->addAnalyticsUserData(key.data(), value);
}

// Creates an in-process exit call and starts it at once. The returned address is meant for
// startAsyncCallback, which stops the call again; until then it stays in exitCalls_.
void* AppAgent::createAsyncCallback(void* handle, const utf8::string& addKey) const {
    // Looked up first so that a bad handle is reported under this method's name, and not under
    // createExitCall, where the same lookup is repeated.
    if (!findTransaction(handle, "createAsyncCallback")) {
        return nullptr;
    }
    void* exitCall = createInProcessAsyncExitCall(handle, addKey);
    if (exitCall != nullptr) {
        startExitCall(exitCall);
    }
    return exitCall;
}

// Continues the transaction the exit call belongs to. The lock argument is not used here but
// passed on to startBusinessTransaction.
void* AppAgent::startAsyncCallback(void* exitCall, const utf8::string& threadName, AgentLockHeld lock) const {
    const RunningExitCall call = checkExitCall(exitCall);
    if (!call) {
        return nullptr;
    }
    return startCallbackOf(exitCall, call.context->businessTransaction(), threadName, lock);
}

// Takes the transaction to continue from the carrier's context, while exitCall is still the call
// that gets stopped. The carrier is not looked up, so it must be a live exit call.
void* AppAgent::startAsyncCallback(void* exitCall, void* carrier, const utf8::string& threadName,
                                   AgentLockHeld lock) const {
    const RunningExitCall call = checkExitCall(exitCall);
    if (!call) {
        return nullptr;
    }
    if (carrier == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kCallbackWithoutExitCall;
        return nullptr;
    }
    const ExitCall& carrierCall = *static_cast<ExitCall*>(carrier);
    void* callback = startCallbackOf(exitCall, carrierCall.context().businessTransaction(), threadName, lock);
    // The carrier is added to the snapshot of the new transaction, which exists only if the start
    // succeeded.
    if (callback != nullptr) {
        static_cast<BusinessTransactionContext*>(callback)->addExitCallToSnapshot(carrierCall, true);
    }
    return callback;
}

// Starts a transaction with the name and entry point type of the given one, linked to it by the
// exit call's correlation header, then stops the exit call. Null means that no transaction was
// given or that the start failed.
void* AppAgent::startCallbackOf(void* exitCall, const std::shared_ptr<BusinessTransaction>& transaction,
                                const utf8::string& threadName, AgentLockHeld lock) const {
    if (!transaction) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kCallbackWithoutBt;
        return nullptr;
    }
    // Must be read before stopExitCall, which forgets the address and may finish the waiting
    // transaction.
    const utf8::string header = getCorrelationHeader(exitCall);
    void* callback =
        startBusinessTransaction(transaction->name(), transaction->entryPointType(), header, threadName, lock);
    // Runs even when the start returned null, so that the exit call is not left open with its
    // transaction waiting for it.
    stopExitCall(exitCall);
    return callback;
}

// The handle returned by startAsyncCallback is an ordinary transaction handle, so the ordinary
// stop applies.
void AppAgent::stopAsyncCallback(void* handle) const { stopBusinessTransaction(handle); }

}  // namespace agent
}  // namespace vln
