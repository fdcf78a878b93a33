// The native agent's business transactions and exit calls: their handles from start to end,
// the application's calls on them, and the core's purge of abandoned transactions.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/concurrency/ThreadBlocks.h"
#include "agent/core/Utf8String.h"
#include "agent/transactions/BtNameAndType.h"
#include "agent/transactions/context/ExitCall.h"
#include "sdk/Backend.h"
#include "sdk/CallBoundary.h"
#include "sdk/Context.h"
#include "sdk/NativeAgent.h"

namespace vln {
namespace sdk {

namespace {

const char* const kAgentTransactionCalled = "Called %1%";
const char* const kAgentTransactionNoTransaction = "cannot get BT handle [%1%]";
const char* const kFaultyParameters = "%1% Possible faulty parameter(s): %2%";
const char* const kProblemEndingFrame = "Problem ending current frame";
const char* const kTransactionNotFound = "Txn '%1%' not found";
const char* const kNullBackend = "cannot start exit call: backendInfo is nullptr";
const char* const kTransactionEnded = "cannot start exit call: BT is %1%";
const char* const kTransactionEndedMeanwhile = "cannot start exit call: BT became %1% after starting";
const char* const kStopped = "stopped";
const char* const kDropped = "dropped";
const char* const kErrorParameters = "message";
const char* const kUrlParameters = "url";
const char* const kUserDataParameters = "name, value";
// The thread name of every transaction the application begins, checked once.
const agent::utf8::string kDefaultThreadName("Unknown");

bool isEmptyText(const char* text) { return *text == '\0'; }
bool isEmptyText(const std::string& text) { return text.empty(); }

// The text validated into copy, or for an empty text (most requests come without a header, and
// the C interface's exit calls without a category) an empty one shared without a copy. Never
// destroyed: a call may still read it while the process exits.
template <typename Text>
const agent::utf8::string& validatedText(const Text& text, std::optional<agent::utf8::string>& copy) {
    static const agent::utf8::string* const kEmpty = new agent::utf8::string();
    return isEmptyText(text) ? *kEmpty : copy.emplace(text);
}

// "stopped" when the application ended the transaction, else "dropped".
const char* endStateOf(const NativeBusinessTransaction& transaction) {
    return transaction.isStopped() ? kStopped : kDropped;
}

// The identity one exit call takes: that of a validated backend as it was frozen, or else read
// from the backend, which may still change, for this call alone.
class ExitCallIdentity {
public:
    explicit ExitCallIdentity(const IBackend& backend) : identity_(backend.frozenIdentity()) {
        if (identity_ == nullptr) {
            read_.emplace(backend.type(), backend.subtype(), backend.name(), backend.agentResolution(),
                          backend.identifyingProperties());
            identity_ = &*read_;
        }
    }

    const BackendIdentity* operator->() const { return identity_; }

private:
    std::optional<BackendIdentity> read_;
    const BackendIdentity* identity_;
};

}  // namespace

void NativeAgent::traceCall(const char* operation) const {
    // A logger whose check throws has writeMessage report it.
    bool tracing = true;
    try {
        tracing = shouldLog(defaultChannelName, LogLevel::TRACE);
    } catch (const std::exception&) {
    }
    if (tracing) {
        writeMessage(*this, LogLevel::TRACE, kAgentTransactionCalled, operation);
    }
}

bool NativeAgent::hasBusinessTransaction(vln_bt_handle handle) const { return businessTransactions_->contains(handle); }

bool NativeAgent::hasExitCall(vln_exitcall_handle handle) const { return exitCalls_->contains(handle); }

HeldObject NativeAgent::holdBusinessTransaction(vln_bt_handle handle) const { return findTransaction(handle); }

HeldObject NativeAgent::holdExitCall(vln_exitcall_handle handle) const { return findExitCall(handle); }

std::shared_ptr<NativeBusinessTransaction> NativeAgent::findTransaction(vln_bt_handle handle) const {
    return businessTransactions_->lock(handle);
}

std::shared_ptr<NativeExitCall> NativeAgent::findExitCall(vln_exitcall_handle handle) const {
    return exitCalls_->lock(handle);
}

std::shared_ptr<NativeBusinessTransaction> NativeAgent::transactionFor(const char* operation,
                                                                       vln_bt_handle handle) const {
    traceCall(operation);
    std::shared_ptr<NativeBusinessTransaction> transaction = findTransaction(handle);
    if (!transaction) {
        writeMessage(*this, LogLevel::ERROR, kAgentTransactionNoTransaction, static_cast<const void*>(handle));
    }
    return transaction;
}

vln_bt_handle NativeAgent::startBusinessTransaction(const char* name, const agent::utf8::string& entryPointType,
                                                    const char* correlationHeader) {
    traceCall("startBusinessTransaction");
    // The name is checked in the key, the one copy the core makes of it.
    const agent::BtNameAndType key{name, entryPointType.data()};
    agent::utf8::requireValid(key.name);
    std::optional<agent::utf8::string> given;
    const agent::utf8::string& header = validatedText(correlationHeader, given);
    agent::SharedAgentLock held(agentLock_);
    std::shared_ptr<agent::BusinessTransactionContext> context =
        appAgent_->startHeldBusinessTransaction(key, header, kDefaultThreadName, held);
    if (!context) {
        return nullptr;
    }
    // The handle is the context's address: the core's purge names the context, and the one
    // registry finds the object by either. The object owns the context from here on; should it
    // fail to be made, the context goes unended with it.
    vln_bt_handle handle = context.get();
    businessTransactions_->add(
        handle, std::allocate_shared<NativeBusinessTransaction>(
                    agent::ThreadBlockAllocator<NativeBusinessTransaction>(), *this, *appAgent_, std::move(context)));
    return handle;
}

void NativeAgent::stopBusinessTransaction(IContext& context, vln_bt_handle handle) {
    if (!endBusinessTransaction(context, handle)) {
        traceCall("stopBusinessTransaction");
        writeMessage(*this, LogLevel::ERROR, kAgentTransactionNoTransaction, static_cast<const void*>(handle));
    }
}

bool NativeAgent::endBusinessTransaction(IContext& context, vln_bt_handle handle) {
    agent::SharedAgentLock held(agentLock_);
    // Marked ended where it is found, and taken out of the registry in the same look-up when no
    // exit call is pending; with exit calls pending the handle stays valid for them, and the last
    // one's stop ends it. Of two ends at once, the registry's lock lets one find it finished.
    bool finished = false;
    std::shared_ptr<NativeBusinessTransaction> transaction =
        businessTransactions_->lockOrTake(handle, [&finished](NativeBusinessTransaction& found) {
            finished = found.stopBusinessTransaction();
            return finished;
        });
    if (!transaction) {
        return false;
    }
    traceCall("stopBusinessTransaction");
    transaction->removeFromGlobalRegistry(context);
    if (finished) {
        transaction->endInCore();
    }
    return true;
}

void NativeAgent::finishTransaction(NativeBusinessTransaction& transaction) {
    // Two threads may both see the transaction finished: while both hold the object, its handle
    // names no other, so the second removal finds nothing, and the core's end runs once.
    businessTransactions_->remove(transaction.handle());
    transaction.endInCore();
}

void NativeAgent::dropBusinessTransaction(void* txContext) {
    traceCall("dropBusinessTransaction");
    agent::SharedAgentLock held(agentLock_);
    // The context's address is the handle: found, it is this agent's transaction.
    std::shared_ptr<NativeBusinessTransaction> transaction = businessTransactions_->lock(txContext);
    if (!transaction) {
        writeMessage(*this, LogLevel::WARN, kTransactionNotFound, static_cast<const void*>(txContext));
        // The core may still hold the context in its own set: without this it would keep it for
        // as long as the agent lives.
        appAgent_->dropBusinessTransaction(txContext);
        return;
    }
    // Marked before it leaves the registry: an end racing this drop lets the core drop it too.
    transaction->dropBusinessTransaction();
    // The application's GUIDs would otherwise name handles that no longer exist.
    transaction->removeFromGlobalRegistry(getGlobalContext());
    dropPendingExitCalls(*transaction);
    finishTransaction(*transaction);
}

void NativeAgent::dropPendingExitCalls(const NativeBusinessTransaction& transaction) {
    // Those the registry still holds are pending: an exit call's handle is its core call's
    // address, which names no other call while the transaction's context keeps the call.
    for (void* const handle : transaction.exitCallAddresses()) {
        // An exit call the application ends meanwhile is stopped by whichever thread takes it.
        const std::shared_ptr<NativeExitCall> exitCall = exitCalls_->take(handle);
        if (!exitCall) {
            continue;
        }
        exitCall->removeFromGlobalRegistry(getGlobalContext());
        exitCall->stop();
    }
}

void NativeAgent::addErrorToBusinessTransaction(vln_bt_handle handle, const std::string& errorName,
                                                const std::string& message, int code, bool markAsError) {
    traceCall("addErrorToBusinessTransaction");
    std::shared_ptr<NativeBusinessTransaction> transaction = findTransaction(handle);
    if (!transaction) {
        return;
    }
    agent::SharedAgentLock held(agentLock_);
    try {
        transaction->addError(errorName, message, code, markAsError, held);
    } catch (const std::invalid_argument& e) {
        writeMessage(*this, LogLevel::ERROR, kFaultyParameters, e.what(), kErrorParameters);
    }
}

void NativeAgent::setUrlForBusinessTransaction(vln_bt_handle handle, const std::string& url) {
    std::shared_ptr<NativeBusinessTransaction> transaction = transactionFor("setUrlForBusinessTransaction", handle);
    if (!transaction) {
        return;
    }
    try {
        transaction->url(url);
    } catch (const std::invalid_argument& e) {
        writeMessage(*this, LogLevel::ERROR, kFaultyParameters, e.what(), kUrlParameters);
    }
}

void NativeAgent::addUserDataToBusinessTransaction(vln_bt_handle handle, const std::string& key,
                                                   const std::string& value) {
    std::shared_ptr<NativeBusinessTransaction> transaction = transactionFor("addUserDataToBusinessTransaction", handle);
    if (!transaction) {
        return;
    }
    agent::SharedAgentLock held(agentLock_);
    try {
        transaction->addUserData(key, value);
    } catch (const std::invalid_argument& e) {
        writeMessage(*this, LogLevel::ERROR, kFaultyParameters, e.what(), kUserDataParameters);
    }
}

bool NativeAgent::isBusinessTransactionSnapshotting(vln_bt_handle handle) const {
    std::shared_ptr<NativeBusinessTransaction> transaction =
        transactionFor("isBusinessTransactionSnapshotting", handle);
    return transaction && transaction->isSnapshotting();
}

bool NativeAgent::enableBusinessTransactionSnapshot(vln_bt_handle handle) {
    std::shared_ptr<NativeBusinessTransaction> transaction =
        transactionFor("enableBusinessTransactionSnapshot", handle);
    if (!transaction) {
        return false;
    }
    agent::SharedAgentLock held(agentLock_);
    return transaction->enableSnapshot();
}

void NativeAgent::overrideTimeTakenMsForBusinessTransaction(vln_bt_handle handle, std::int64_t ms) {
    std::shared_ptr<NativeBusinessTransaction> transaction =
        transactionFor("overrideTimeTakenMsForBusinessTransaction", handle);
    if (transaction) {
        transaction->overrideTimeTakenMs(ms);
    }
}

void NativeAgent::overrideStartTimeMsForBusinessTransaction(vln_bt_handle handle, std::int64_t msSinceEpoch) {
    std::shared_ptr<NativeBusinessTransaction> transaction =
        transactionFor("overrideStartTimeMsForBusinessTransaction", handle);
    if (transaction) {
        transaction->overrideStartTimeMs(msSinceEpoch);
    }
}

vln_frame_handle NativeAgent::beginFrameInBusinessTransaction(vln_bt_handle handle, vln_frame_type frameType,
                                                              const char* className, const char* methodName,
                                                              const char* fileName, int line) {
    std::shared_ptr<NativeBusinessTransaction> transaction = transactionFor("beginFrameInBusinessTransaction", handle);
    if (!transaction) {
        return nullptr;
    }
    return transaction->beginFrame(frameType, className, methodName, fileName, line);
}

void NativeAgent::endFrameInBusinessTransaction(vln_bt_handle handle, vln_frame_handle frame, int timeMs) {
    std::shared_ptr<NativeBusinessTransaction> transaction = transactionFor("endFrameInBusinessTransaction", handle);
    if (transaction && !transaction->endFrame(static_cast<agent::CallGraphElement*>(frame), timeMs)) {
        writeMessage(*this, LogLevel::ERROR, kProblemEndingFrame);
    }
}

bool NativeAgent::addExitCallToTopFrame(vln_bt_handle handle, void* coreExitCall, int timeMs) {
    std::shared_ptr<NativeBusinessTransaction> transaction = transactionFor("addExitCallToTopFrame", handle);
    if (!transaction) {
        return false;
    }
    agent::SharedAgentLock held(agentLock_);
    return transaction->addExitCallToTopFrame(coreExitCall, timeMs);
}

void* NativeAgent::getExitCallIdForBusinessTransaction(vln_bt_handle handle, vln_exitcall_handle exitCall) const {
    std::shared_ptr<NativeBusinessTransaction> transaction = findTransaction(handle);
    return transaction ? transaction->getExitCallId(exitCall) : nullptr;
}

bool NativeAgent::storeBusinessTransactionGuid(IContext& context, vln_bt_handle handle, const std::string& guid) {
    const std::shared_ptr<NativeBusinessTransaction> transaction = findTransaction(handle);
    return !transaction || context.storeBusinessTransactionInGuidRegistry(transaction.get(), guid);
}

vln_exitcall_handle NativeAgent::startExitCall(const HeldObject& found, IBackend* backend,
                                               const std::string& category) {
    traceCall("startExitCall");
    if (backend == nullptr) {
        writeMessage(*this, LogLevel::ERROR, kNullBackend);
        return nullptr;
    }
    // Found by holdBusinessTransaction, so the object is one of this agent's transactions.
    const std::shared_ptr<NativeBusinessTransaction> transaction(found,
                                                                 static_cast<NativeBusinessTransaction*>(found.get()));
    if (transaction->isStoppedOrDropped()) {
        writeMessage(*this, LogLevel::WARN, kTransactionEnded, endStateOf(*transaction));
        return nullptr;
    }
    const ExitCallIdentity identity(*backend);
    std::optional<agent::utf8::string> given;
    const agent::utf8::string& categoryText = validatedText(category, given);
    agent::SharedAgentLock held(agentLock_);
    // Held by the handle object rather than the core's set of exit calls: the object's own
    // registry already finds it, and one set striped by address fewer is written per call.
    agent::AppAgent::RunningExitCall coreExitCall =
        appAgent_->createHeldExitCall(transaction->context(), identity->type, identity->subtype, categoryText,
                                      identity->name, agent::utf8::string(), agent::SYNC, false);
    if (!coreExitCall) {
        return nullptr;
    }
    appAgent_->addIdentifyingPropertiesToExitCall(coreExitCall.exitCall, identity->corePropertiesOfCall());
    if (!identity->agentResolution) {
        appAgent_->disableResolutionForExitCall(coreExitCall.exitCall);
    }
    appAgent_->startExitCall(coreExitCall);
    // In the registry before it is counted: a drop of the transaction that comes first refuses
    // the count, and one that comes after finds the call there and ends it.
    vln_exitcall_handle handle = coreExitCall.exitCall;
    exitCalls_->add(handle, std::allocate_shared<NativeExitCall>(agent::ThreadBlockAllocator<NativeExitCall>(),
                                                                 *appAgent_, *coreExitCall.exitCall, transaction));
    if (!transaction->registerPendingExitCall()) {
        writeMessage(*this, LogLevel::WARN, kTransactionEndedMeanwhile, endStateOf(*transaction));
        if (const std::shared_ptr<NativeExitCall> refused = exitCalls_->take(handle)) {
            refused->stop();
        }
        return nullptr;
    }
    return handle;
}

void NativeAgent::stopExitCall(IContext& context, const HeldObject& found) {
    traceCall("stopExitCall");
    // Found by holdExitCall, so the object is one of this agent's exit calls; the caller's
    // reference keeps it alive past the registry's.
    auto& exitCall = *static_cast<NativeExitCall*>(found.get());
    exitCall.removeFromGlobalRegistry(context);
    agent::SharedAgentLock held(agentLock_);
    // Of two ends of one exit call (two threads, or the drop of its transaction), one stops it;
    // the application's end uncounts it, as only a call that was counted reached the application.
    if (!exitCalls_->take(exitCall.handle())) {
        return;
    }
    exitCall.stop();
    NativeBusinessTransaction& transaction = exitCall.businessTransaction();
    // A transaction the registry let go of already is found finished at most once more, and its
    // removal then finds nothing: the exit call's reference keeps its address from naming another.
    if (transaction.unregisterPendingExitCall()) {
        finishTransaction(transaction);
    }
}

void NativeAgent::changeExitCall(const char* operation, vln_exitcall_handle handle,
                                 const std::function<void(NativeExitCall&)>& change) {
    traceCall(operation);
    std::shared_ptr<NativeExitCall> exitCall = findExitCall(handle);
    if (!exitCall) {
        return;
    }
    agent::SharedAgentLock held(agentLock_);
    change(*exitCall);
}

void NativeAgent::addDetailsToExitCall(vln_exitcall_handle handle, const std::string& details) {
    changeExitCall("addDetailsToExitCall", handle, [&](NativeExitCall& exitCall) { exitCall.addDetails(details); });
}

void NativeAgent::addErrorToExitCall(vln_exitcall_handle handle, const std::string& errorName,
                                     const std::string& message, bool markBtAsError) {
    changeExitCall("addErrorToExitCall", handle,
                   [&](NativeExitCall& exitCall) { exitCall.addError(errorName, message, markBtAsError); });
}

void NativeAgent::addErrorToExitCall(vln_exitcall_handle handle, const std::string& message,
                                     const agent::StackTraceData& stackTrace, bool markBtAsError) {
    changeExitCall("addErrorToExitCall", handle,
                   [&](NativeExitCall& exitCall) { exitCall.addError(message, stackTrace, markBtAsError); });
}

void NativeAgent::addHttpErrorToExitCall(vln_exitcall_handle handle, const std::string& errorName,
                                         const std::string& message, int httpStatusCode, bool markBtAsError) {
    changeExitCall("addHttpErrorToExitCall", handle, [&](NativeExitCall& exitCall) {
        exitCall.addError(errorName, message, httpStatusCode, markBtAsError);
    });
}

void NativeAgent::addHttpErrorToExitCall(vln_exitcall_handle handle, const std::string& message,
                                         const agent::StackTraceData& stackTrace, int httpStatusCode,
                                         bool markBtAsError) {
    changeExitCall("addHttpErrorToExitCall", handle, [&](NativeExitCall& exitCall) {
        exitCall.addError(message, stackTrace, httpStatusCode, markBtAsError);
    });
}

void NativeAgent::overrideTimeTakenMsForExitCall(vln_exitcall_handle handle, std::int64_t ms) {
    changeExitCall("overrideTimeTakenMsForExitCall", handle,
                   [&](NativeExitCall& exitCall) { exitCall.overrideTimeTakenMs(ms); });
}

void NativeAgent::overrideStartTimeMsForExitCall(vln_exitcall_handle handle, std::int64_t msSinceEpoch) {
    changeExitCall("overrideStartTimeMsForExitCall", handle,
                   [&](NativeExitCall& exitCall) { exitCall.overrideStartTimeMs(msSinceEpoch); });
}

const std::string& NativeAgent::getCorrelationHeaderForExitCall(const HeldObject& exitCall) const {
    traceCall("getCorrelationHeaderForExitCall");
    // Without the agent lock: the text was written at the call's start, and the read touches only
    // the core's call, kept alive with its transaction and that one's state by the object held,
    // under the call's own mutex, and the core's logger, which lives as long as the core agent.
    return static_cast<const NativeExitCall*>(exitCall.get())->getCorrelationHeader();
}

bool NativeAgent::storeExitCallGuid(IContext& context, vln_exitcall_handle handle, const std::string& guid) {
    const std::shared_ptr<NativeExitCall> exitCall = findExitCall(handle);
    return !exitCall || context.storeExitCallInGuidRegistry(exitCall.get(), guid);
}

}  // namespace sdk
}  // namespace vln
