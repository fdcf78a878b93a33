// The application agent's operations on running business transactions.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/format.hpp>

#include "agent/app/AppAgent.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AppAgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/snapshots/ErrorRegistry.h"
#include "agent/transactions/BtNameAndType.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/BusinessTransactionNameGenerator.h"
#include "agent/transactions/EumManager.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

namespace vln {
namespace agent {

namespace {

const char* const kTransactionNullContext = "Passing null transaction context to %1%";
const char* const kAddingHttpDataToSnapshot = "Adding httpdata to transaction %1%";
const char* const kInvalidContext = "Passing invalid transaction context %1% to %2%";
const char* const kNotCorrelating = "Not correlating transaction, disabled from the originating tier";
const char* const kTransactionStarting = "Starting BT with correlationHeader %1% name %2% type %3%";
const char* const kDropping = "Dropping BT with correlationHeader %1% context %2%";
const char* const kSnapshotQuery = "isSnapshotRequired called for %1% result: %2%";
const char* const kMarkingSnapshot = "Marking transaction %1% to require a snapshot";
const char* const kNullFrame = "Passing null frame to %1%";
const char* const kNullExitCall = "Passing null exit call to %1%";
const char* const kNamed = "Named business transaction with entry point %1% as %2%";

// The snapshotting query reports under the name its callers know it by.
const char* const kNeedSnapshot = "needSnapshot";
// The time the call graph takes from the exit call itself.
constexpr int kExitCallOwnTime = -1;

// Turns a pointer of whatever type into a plain address, so that a log line prints where the
// object is and not its contents. A null pointer passes through as null.
const void* address(const void* handle) { return handle; }

// A refused header may be longer than any header taken: its line keeps the taken length, cut at a
// character's start.
std::string loggedHeaderText(const std::string& text) {
    // Text that fits is returned whole: the length then equals the text's size, and the loop below
    // does not run.
    std::size_t length = std::min(text.size(), CorrelationHeader::kMaxHeaderLength);
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut in front of one would split
    // it. With a limit of N and a three-byte character starting at N-1, text[N] is a continuation
    // byte and the length drops to N-1; text[N-1] is the lead byte, which ends the loop, and the
    // whole character is left out.
    while (length < text.size() && length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0U) == 0x80U) {
        --length;
    }
    return text.substr(0, length);
}

}  // namespace

// Turns a handle from the host into a counted reference, so the context stays alive for as long as
// the caller works with it. A null handle and a handle the set does not hold each give null and a
// warning; the second names the calling operation.
std::shared_ptr<BusinessTransactionContext> AppAgent::findTransaction(void* handle, const char* caller) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kTransactionNullContext) % "findTransaction";
        return nullptr;
    }
    // The cast only forms the key for the lookup. The handle is not read through before the set
    // has confirmed it, so a handle that was already forgotten ends in the warning below.
    std::shared_ptr<BusinessTransactionContext> found =
        transactions_.lock(static_cast<const BusinessTransactionContext*>(handle));
    if (found) {
        return found;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kInvalidContext) % address(handle) % caller;
    return nullptr;
}

void AppAgent::forgetTransaction(const BusinessTransactionContext& context) const {
    // The set holds a context under its own address: whatever it holds there is this context.
    transactions_.remove(&context);
}

// Decides from the incoming header alone whether the request starts a transaction of its own here;
// it starts nothing and logs under no transaction. The order of the tests matters: a header that
// disables correlation answers false before its validity or application is looked at.
bool AppAgent::shouldCreateNewBt(const utf8::string& correlationHeader, AgentLockHeld) const {
    const std::shared_ptr<AppAgentState> state = appAgentState();
    const AgentIdentity& identity = *state->agentIdentity;
    const CorrelationHeader header(correlationHeader.data(), identity.componentId, logger(), &headerValueLines_);
    // A header without pairs carries nothing to continue.
    if (!header.holdsPairs()) {
        return true;
    }
    if (header.isDisabled()) {
        return false;
    }
    // Continuing is considered only for a valid header from the same application; a header from
    // another application means a new transaction.
    if (!header.isValidContinuingHeader() || header.getAppId() != identity.applicationId) {
        return true;
    }
    const std::string& accountGuid = header.getSubHeader(CorrelationHeader::ACCOUNT_GUID);
    // The application id can be the same number under two accounts, so a differing account GUID
    // still asks for a new transaction. With application 7 on both sides, a header without an
    // account GUID gives false, one with our own GUID gives false, and one with another GUID gives
    // true.
    return !accountGuid.empty() && accountGuid != identity.accountGUID.text();
}

void* AppAgent::startBusinessTransaction(const utf8::string& name, const utf8::string& entryPointType,
                                         const utf8::string& correlationHeader, AgentLockHeld lock) const {
    return startBusinessTransaction(name, entryPointType, correlationHeader, utf8::string(), lock);
}

// Starts the transaction and enters it in the set of running ones, which makes it reachable by
// handle. The startHeld forms skip that entry: their caller keeps the context by the returned
// reference instead.
void* AppAgent::startBusinessTransaction(const utf8::string& name, const utf8::string& entryPointType,
                                         const utf8::string& correlationHeader, const utf8::string& threadName,
                                         AgentLockHeld lock) const {
    std::shared_ptr<BusinessTransactionContext> context =
        startHeldBusinessTransaction(name, entryPointType, correlationHeader, threadName, lock);
    // The set takes over the reference, and what it returns is the handle that the other
    // operations expect back. Null tells the host that nothing was started.
    return context ? transactions_.add(std::move(context)) : nullptr;
}

std::shared_ptr<BusinessTransactionContext> AppAgent::startHeldBusinessTransaction(
    const utf8::string& name, const utf8::string& entryPointType, const utf8::string& correlationHeader,
    const utf8::string& threadName, AgentLockHeld lock) const {
    return startHeldBusinessTransaction(BtNameAndType{name.data(), entryPointType.data()}, correlationHeader,
                                        threadName, lock);
}

// The form in which the other start methods end. It returns null when the agent is disabled or the
// header forbids correlation; otherwise the registry makes the context from the name and type, the
// header if one was kept, and the state.
std::shared_ptr<BusinessTransactionContext> AppAgent::startHeldBusinessTransaction(
    const BtNameAndType& key, const utf8::string& correlationHeader, const utf8::string& threadName,
    AgentLockHeld) const {
    std::shared_ptr<AppAgentState> state = appAgentState();
    if (!state->enabled) {
        return nullptr;
    }
    // Most requests come without a header: the context makes the empty one only if something reads it.
    std::unique_ptr<CorrelationHeader> header;
    // An empty header is not parsed at all, and the registry then gets a null one. Only a header
    // that disables correlation makes the reading return false and stops the start.
    if (!correlationHeader.empty() && !readIncomingHeader(correlationHeader, *state, header)) {
        return nullptr;
    }
    // The level is asked first, so that the trace line's arguments are put together only when
    // TRACE is on.
    if (logger().shouldLog(AGENT_CHANNEL, DEFAULT_LOG_COMPONENT_NAME, LogLevel::TRACE)) {
        traceStarting(header.get(), key);
    }
    // The context takes over this reference to the state.
    BusinessTransactionRegistry& registry = *state->businessTransactionRegistry;
    // The registry is reached through the state, so its reference has to be taken before the state
    // is moved away: the local pointer is empty afterwards.
    return registry.startBusinessTransaction(key, std::move(header), std::move(state), threadName.data());
}

// Has three outcomes. False means that the originating tier disabled correlation and no
// transaction may start; true with a header means that the context gets it; true with a null
// header means that the text was refused and the transaction starts as if none had come.
bool AppAgent::readIncomingHeader(const utf8::string& text, const AppAgentState& state,
                                  std::unique_ptr<CorrelationHeader>& header) const {
    header = std::make_unique<CorrelationHeader>(text.data(), state.agentIdentity->componentId, logger(),
                                                 &headerValueLines_);
    // Such a header is kept and is not judged further, so it brings no warning about an invalid
    // one.
    if (!header->holdsPairs()) {
        return true;
    }
    if (header->isDisabled()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << kNotCorrelating;
        return false;
    }
    // Refused headers too: whatever a caller sends, its request is still monitored.
    if (!header->isValidContinuingHeader()) {
        // Only an admitted line has its header text cut and formatted. The header is discarded
        // below whether or not the line was written.
        if (invalidHeaderLines_.admit(logger(), AGENT_CHANNEL, LogLevel::WARN, kInvalidHeader)) {
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
                << boost::format(kInvalidHeader) % loggedHeaderText(text.data());
        }
        header.reset();
    }
    return true;
}

// Takes the header by pointer because there may be none; the line then shows a null address.
void AppAgent::traceStarting(const CorrelationHeader* header, const BtNameAndType& key) const {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE)
        << boost::format(kTransactionStarting) % address(header) % key.name % key.entryPointType;
}

// Ends a transaction by handle. The reference held here keeps the context alive through both the
// stop and its removal from the set.
void AppAgent::stopBusinessTransaction(void* handle) const {
    const std::shared_ptr<BusinessTransactionContext> context = findTransaction(handle, "stopBusinessTransaction");
    if (!context) {
        return;
    }
    stopHeldBusinessTransaction(*context);
    // A context that has not reached STOPPED stays in the set, so that its handle still finds it
    // in later calls. Removing it regardless would turn those calls into invalid-handle warnings.
    if (context->state() == BusinessTransactionContext::STOPPED) {
        forgetTransaction(*context);
    }
}

void AppAgent::stopHeldBusinessTransaction(BusinessTransactionContext& context) const {
    // In the registry the transaction started in, also when the agent has registered anew since.
    context.appAgentState().businessTransactionRegistry->stopBusinessTransaction(context);
}

// Gives a transaction up by handle. Unlike a stop, it forgets the context whatever state that is
// in, and the handle is no longer found afterwards.
void AppAgent::dropBusinessTransaction(void* handle) const {
    const std::shared_ptr<BusinessTransactionContext> context = findTransaction(handle, "dropBusinessTransaction");
    if (!context) {
        return;
    }
    dropHeldBusinessTransaction(*context);
    forgetTransaction(*context);
}

// Does not go through the transaction registry as a stop does: it only writes the trace line and
// lets go of the context's exit calls. Removal from the set is left to the caller, since a held
// context need not be in it.
void AppAgent::dropHeldBusinessTransaction(BusinessTransactionContext& context) const {
    // The const view makes this the const accessor, as the line needs no more than the header's
    // address.
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE)
        << boost::format(kDropping) % address(&std::as_const(context).correlationHeader()) % address(&context);
    forgetExitCallsOf(context);
}

// The short form: it lets the name serve as text too, which the next overload leaves to its
// caller. Both end, like the other forms, in the overload with the full argument list, where the
// null check and the status code handling are.
void AppAgent::addErrorToTransaction(void* handle, const utf8::string& name, const utf8::string& message,
                                     int httpStatusCode, bool markBtAsError, AgentLockHeld lock) const {
    addErrorToTransaction(handle, name, message, httpStatusCode, markBtAsError, true, lock);
}

void AppAgent::addErrorToTransaction(void* handle, const utf8::string& name, const utf8::string& message,
                                     int httpStatusCode, bool markBtAsError, bool useNameAsText,
                                     AgentLockHeld lock) const {
    addErrorToTransaction(handle, utf8::string(), name, utf8::string(), message, utf8::string(), utf8::string(),
                          StackTraceData(), httpStatusCode, markBtAsError, useNameAsText, lock);
}

void AppAgent::addErrorToTransaction(void* handle, const utf8::string& name, const utf8::string& message,
                                     const StackTraceData& stackTrace, int httpStatusCode, bool markBtAsError,
                                     AgentLockHeld lock) const {
    addErrorToTransaction(handle, utf8::string(), name, utf8::string(), message, utf8::string(), utf8::string(),
                          stackTrace, httpStatusCode, markBtAsError, true, lock);
}

// Takes several stack traces but passes on just the first; an empty list becomes an empty trace,
// since front() may not be called on it.
void AppAgent::addErrorToTransaction(void* handle, const utf8::string& keyPrefix, const utf8::string& name,
                                     const utf8::string& summary, const utf8::string& message,
                                     const utf8::string& detailText, const std::vector<StackTraceData>& stackTraces,
                                     int httpStatusCode, bool markBtAsError, AgentLockHeld lock) const {
    addErrorToTransaction(handle, keyPrefix, name, summary, message, utf8::string(), detailText,
                          stackTraces.empty() ? StackTraceData() : stackTraces.front(), httpStatusCode, markBtAsError,
                          true, lock);
}

// The form for logged errors, where the configuration decides what an error does to the
// transaction. It is dropped, reported, or reported and also marks the transaction as an error.
void AppAgent::addErrorToTransaction(void* handle, const utf8::string& name, const utf8::string& detailName,
                                     const utf8::string& message, const utf8::string& detailText,
                                     AgentLockHeld lock) const {
    // Read once, so that the test for dropping and the marking below follow the same setting even
    // if the state is replaced in between.
    const int ignoreType = appAgentState()->errorRegistry->getLoggingIgnoreType();
    if (ignoreType == ErrorRegistry::kLoggedErrorsIgnored) {
        return;
    }
    // The status code 0 keeps the lookup of names by HTTP status out of this path.
    addErrorToTransaction(handle, utf8::string(), name, utf8::string(), message, detailName, detailText,
                          StackTraceData(), 0, ignoreType == ErrorRegistry::kLoggedErrorsMarkTransaction, true, lock);
}

// Where all the other overloads arrive. It settles the name to report, passes the error to the
// context and then has the call graph sampled if the transaction has a snapshot.
void AppAgent::addErrorToTransaction(void* handle, const utf8::string& keyPrefix, const utf8::string& name,
                                     const utf8::string& summary, const utf8::string& message,
                                     const utf8::string& detailName, const utf8::string& detailText,
                                     const StackTraceData& stackTrace, int httpStatusCode, bool markBtAsError,
                                     bool useNameAsText, AgentLockHeld) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTransactionNullContext) % "addErrorToTransaction";
        return;
    }
    // The handle is used as the context's address, without the lookup that findTransaction()
    // makes, so the caller must pass the handle of a transaction that is still held. The other
    // methods here that cast the handle rely on the same.
    auto& context = *static_cast<BusinessTransactionContext*>(handle);
    std::string reportedName = name.data();
    // The registry may rewrite the reported name for a positive status code, so the name is tested
    // for emptiness only after that call. With status 404, an answer of true and an empty name
    // drop the error; an answer of false reports it under whatever name stands. With status 0 the
    // registry is not asked, and an empty name is reported as well.
    if (httpStatusCode > 0 &&
        appAgentState()->errorRegistry->updateErrorName(httpStatusCode, name.data(), reportedName, true) &&
        reportedName.empty()) {
        return;
    }
    context.reportError(keyPrefix.data(), reportedName, summary.data(), message.data(), detailName.data(),
                        detailText.data(), stackTrace, httpStatusCode, markBtAsError, useNameAsText);
    // Asked after the error is in the context, so that the answer takes in whatever the report
    // changed there.
    if (context.hasSnapshot()) {
        delegate_.performCallGraphSampling();
    }
}

// A pure question: it marks nothing, and a null handle counts as not needing a snapshot.
bool AppAgent::isSnapshotRequired(void* handle) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kTransactionNullContext) % kNeedSnapshot;
        return false;
    }
    const bool required = static_cast<BusinessTransactionContext*>(handle)->hasSnapshot();
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kSnapshotQuery) % handle % (required ? 1 : 0);
    return required;
}

// Asks for a snapshot of the transaction. When snapshots are disabled for the context, the request
// is passed over without a log line.
void AppAgent::setSnapshotRequired(void* handle) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTransactionNullContext) % "setSnapshotRequired";
        return;
    }
    auto& context = *static_cast<BusinessTransactionContext*>(handle);
    if (context.isSnapshotsDisabled()) {
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kMarkingSnapshot) % handle;
    context.setNeedSnapshot();
}

// Does not ask first whether the transaction has a snapshot; the context gets the kind, key and
// value in either case and decides what to do with them.
void AppAgent::addDataToTransactionSnapshot(void* handle, vln_snapshot_data_type kind, const utf8::string& key,
                                            const utf8::string& value) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTransactionNullContext) % "addDataToTransactionSnapshot";
        return;
    }
    static_cast<BusinessTransactionContext*>(handle)->addDataToSnapshot(kind, key.data(), value.data());
}

void AppAgent::setUrlInTransactionSnapshot(void* handle, const utf8::string& url) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTransactionNullContext) % "setUrlInTransactionSnapshot";
        return;
    }
    static_cast<BusinessTransactionContext*>(handle)->setUrlInSnapshot(url.data());
}

void AppAgent::setHttpParamsInTransactionSnapshot(void* handle, const utf8::string& url, const utf8::string& httpMethod,
                                                  int httpResponseCode) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTransactionNullContext) % "setHttpParamsInTransactionSnapshot";
        return;
    }
    static_cast<BusinessTransactionContext*>(handle)->setHttpParamsInTransactionSnapshot(url.data(), httpMethod.data(),
                                                                                         httpResponseCode);
}

void AppAgent::addHttpDataToTransactionSnapshot(void* handle, const RequestDataFunction& requestData) const {
    // Written ahead of the null check, so at DEBUG level a null handle leaves this line as well as
    // the warning.
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kAddingHttpDataToSnapshot) % handle;
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTransactionNullContext) % "addHttpDataToTransactionSnapshot";
        return;
    }
    static_cast<BusinessTransactionContext*>(handle)->parseHttpRequestData(requestData);
}

void AppAgent::setStartTimeForBusinessTransaction(void* handle, std::int64_t millis) {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTransactionNullContext) % "setStartTimeForBusinessTransaction";
        return;
    }
    static_cast<BusinessTransactionContext*>(handle)->setBtStartTime(millis);
}

// Replaces the measured duration by one the host gives, and lets the context decide again whether
// a snapshot is due.
void AppAgent::setTimeTakenMillisForBusinessTransaction(void* handle, std::int64_t millis) {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTransactionNullContext) % "setTimeTakenMillisForBusinessTransaction";
        return;
    }
    auto& context = *static_cast<BusinessTransactionContext*>(handle);
    // The override has to be in place before the snapshot is considered, or
    // startSnapshotIfNeeded() would run without the new time.
    context.setBtTimeOverrideMillis(millis);
    context.startSnapshotIfNeeded();
}

// Opens a frame in the transaction's call graph and returns its address, which the host hands back
// to endFrameInBusinessTransaction(). Null means that no frame was opened because the handle was
// null.
CallGraphElement* AppAgent::beginFrameInBusinessTransaction(void* handle, FrameType type, const char* className,
                                                            const char* methodName, const char* fileName, int line) {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTransactionNullContext) % "beginFrameInBusinessTransaction";
        return nullptr;
    }
    // The call graph keeps the frame; the host holds it by address until it ends it.
    return static_cast<BusinessTransactionContext*>(handle)
        ->beginCallGraphFrame(type, className, methodName, fileName, line)
        .get();
}

// Closes a frame by the address that the begin call gave out. The handle is tested first, so when
// both arguments are null only the missing context is reported. False also comes back when the
// context itself refuses the frame.
bool AppAgent::endFrameInBusinessTransaction(void* handle, CallGraphElement* frame, int timeMillis) {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTransactionNullContext) % "endFrameInBusinessTransaction";
        return false;
    }
    if (frame == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kNullFrame) % "endFrameInBusinessTransaction";
        return false;
    }
    return static_cast<BusinessTransactionContext*>(handle)->endCallGraphFrame(*frame, timeMillis);
}

// Looks the handle up in the set and keeps the context alive during the call, then goes on to the
// overload that takes the context itself. An unknown handle gives false.
bool AppAgent::addExitCallToTopFrame(void* handle, void* exitCall, int timeMillis) {
    const std::shared_ptr<BusinessTransactionContext> context = findTransaction(handle, "addExitCallToTopFrame");
    if (!context) {
        return false;
    }
    return addExitCallToTopFrame(*context, exitCall, timeMillis);
}

// For callers that hold the context already. The exit call is cast and not looked up, so it must
// point to a live ExitCall; only null is caught here.
bool AppAgent::addExitCallToTopFrame(BusinessTransactionContext& context, void* exitCall, int timeMillis) {
    if (exitCall == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kNullExitCall) % "addExitCallToTopFrame";
        return false;
    }
    return context.addExitCallToTopFrame(*static_cast<ExitCall*>(exitCall), timeMillis);
}

// Without a time from the host, the value -1 stands in for one and the exit call's own time is
// used.
bool AppAgent::addExitCallToTopFrame(void* handle, void* exitCall) {
    return addExitCallToTopFrame(handle, exitCall, kExitCallOwnTime);
}

// Works before any context exists, from the request data alone. The name is the return value,
// while the exclusion and the EUM decision go out through the two references.
std::string AppAgent::getBusinessTransactionName(const utf8::string& entryPointType, RequestDataFunction requestData,
                                                 bool& excluded, bool& eumEnabled, AgentLockHeld) const {
    // Set at once, so that a value left over from the caller cannot be taken for an exclusion.
    excluded = false;
    const std::shared_ptr<AppAgentState> state = appAgentState();
    // A disabled agent reports each request as excluded, with an empty name. The EUM flag keeps
    // the value the caller gave it, as the manager is not asked.
    if (!state->enabled) {
        excluded = true;
        return std::string();
    }
    // The rules current now, kept for this request even when the controller replaces them.
    const std::shared_ptr<const velanor::pb::Config::RuleArr> rules = state->namingRules.getNamingRules();
    // The first member tells whether the rules exclude the request, the second is its name.
    std::pair<bool, std::string> named =
        BusinessTransactionNameGenerator(logger(), requestData).getName(rules.get(), entryPointType.data());
    excluded = named.first;
    if (!excluded) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kNamed) % entryPointType % named.second;
    }
    // Asked for excluded requests too: the EUM decision does not depend on the naming rules.
    eumEnabled = state->eumManager->enabledForTransaction(requestData);
    // A member of a local pair is not moved implicitly on return, so without the explicit move the
    // name would be copied.
    return std::move(named.second);
}

// Answers 0 for a null handle, for a context without a business transaction and for a transaction
// that has no id yet, so callers must read 0 as "no id".
std::int64_t AppAgent::getBusinessTransactionId(void* handle) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTransactionNullContext) % "getBusinessTransactionId";
        return 0;
    }
    const std::shared_ptr<BusinessTransaction>& transaction =
        static_cast<BusinessTransactionContext*>(handle)->businessTransaction();
    return transaction && transaction->hasBtId() ? transaction->btId() : 0;
}

// Returned as a string of its own, which the caller can keep after the context is gone. A null
// handle gives an empty one.
std::string AppAgent::getBusinessTransactionGuid(void* handle) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kTransactionNullContext) % "getBusinessTransactionGuid";
        return std::string();
    }
    return static_cast<BusinessTransactionContext*>(handle)->requestGuid();
}

// Puts the EUM setting on one running transaction; getBusinessTransactionName() has no context to
// put it on and hands its decision out by reference.
void AppAgent::setEumEnabled(void* handle, bool enabled) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kTransactionNullContext) % "setEumEnabled";
        return;
    }
    static_cast<BusinessTransactionContext*>(handle)->setEumEnabled(enabled);
}

}  // namespace agent
}  // namespace vln
