#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/app/Agent.h"
#include "agent/app/ReplacedStates.h"
#include "agent/app/RetiredStates.h"
#include "agent/concurrency/ConcurrentPointerSet.h"
#include "agent/concurrency/StripedAddressMap.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/LeftoverCounts.h"
#include "agent/core/RepeatedLineLimit.h"
#include "agent/core/RepeatedLines.h"
#include "agent/core/TimeSource.h"
#include "agent/core/Utf8String.h"
#include "agent/transactions/AnalyticsCollectorInterface.h"
#include "agent/transactions/BtNameAndType.h"
#include "agent/transactions/InstrumentationMethodBase.h"
#include "agent/transactions/RequestDataFunction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"

namespace com {
namespace orrisant {
namespace ee {
namespace dto {
namespace pb {
class CallElement;
class ProcessSnapshotData;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace orrisant
}  // namespace com

namespace vln {
namespace agent {

class AppAgentDelegate;
class AppAgentState;
class CorrelationHeader;
class ExitCall;
class IdentifyingProperties;
enum ExitCallType : std::int32_t;

// The agent core of one application context: the base agent plus the node's description and
// settings, the application agent state with its registries, the node metadata and start
// event, the configuration poll, re-registration and the uploads of the application's data.
class AppAgent : public Agent {
public:
    // Builds the first state (every state the agent builds takes its time from time), adds
    // the host's node metadata and queues the start event. The delegates outlive the agent.
    AppAgent(const AppAgentDelegate& delegate, const AppAgentInfo& info, const AppAgentConfig& config,
             const HTTPDelegate& httpDelegate, std::unique_ptr<Logger> logger, const utf8::string& version,
             const utf8::string& buildId, const TimeSource& time = systemTimeSource());
    // The same with the agent's own file logger, made from a logging configuration text.
    AppAgent(const AppAgentDelegate& delegate, const AppAgentInfo& info, const AppAgentConfig& config,
             const HTTPDelegate& httpDelegate, const std::string& logConfig, const utf8::string& version,
             const utf8::string& buildId, const TimeSource& time = systemTimeSource());
    ~AppAgent() override;

    // Sends the next configuration request, or aborts the one still in flight (whose
    // completion then sends its successor).
    void updateConfig(AgentLockExclusive lock) override;
    // A fresh state with the same records, filters and controller information; the node
    // metadata stays and the start event is not queued again.
    void reregister() override;

    // Timed actions.
    virtual void aggregateRuntimeStatistics(AgentLockExclusive lock) const;
    // The minute's tick towards each registered transaction's next periodic snapshot.
    virtual void updatePeriodicSnapshotTimers(AgentLockExclusive lock) const;
    virtual void reportOverflows(AgentLockExclusive lock) const;
    virtual void uploadLogfiles(AgentLockExclusive lock) const;
    // Runs without the agent lock: the host drops the requests it purges, taking its own locks.
    // One bounded pass over the current state and each replaced state still held by requests;
    // true when it left abandoned requests for the next.
    virtual bool btPurgeChecker() const;
    // Drains the top summary statistics into an upload, unless there are none.
    virtual void processAndSendTopSummaryStats(AgentLockExclusive lock) const;
    // Uploads the queued snapshots after one cycle of the held-back ones, unless none is queued.
    virtual void processAndSendSnapshots(AgentLockExclusive lock) const;
    // Sends the analytics records to the analytics endpoint, unless there are none.
    virtual void sendAnalyticsData(AgentLockExclusive lock) const;
    // Tells the controller about the objects the registries discovered; the state's first
    // registration is sent even when nothing awaits it.
    virtual void registerObjects(AgentLockExclusive lock) const;

    // Node set-up, refused (and logged) once the controller has enabled the node.
    virtual void addAppAgentMetadata(const utf8::string& name, const utf8::string& value, AgentLockExclusive lock);
    // The sensitive-data filter configuration (JSON text), kept for every later state.
    virtual void addAppAgentSensitiveDataFilters(const utf8::string& text, AgentLockExclusive lock);

    // For the host's stop, from an application thread once its own timed actions have stopped:
    // stops the timers of every state the agent knows (the current one, those replaced that
    // requests still hold, and deletes those retired), a firing under way ending first. A request
    // that holds a state past the agent keeps its state's scheduler thread otherwise, whose next
    // firing would reach the logger and the delegate after they went.
    void stopStateTimers();

    // Asks the controller, through the given transport, to mark a node that reuses its name
    // historical.
    void shutDownHandler(const HTTPDelegate& httpDelegate, AgentLockExclusive lock);

    const AppAgentInfo& appAgentInfo() const { return appAgentInfo_; }
    const AppAgentConfig& appAgentConfig() const { return appAgentConfig_; }
    std::shared_ptr<AppAgentState> appAgentState() const;
    const AppAgentDelegate& appAgentDelegate() const { return delegate_; }
    // The version the controller last reported; empty before its first answer. A copy: the
    // state it belongs to may be replaced once the lock is released.
    std::string getControllerVersion(AgentLockHeld lock) const;

private:
    // A new state of this agent's records, with the filters given so far applied.
    std::shared_ptr<AppAgentState> makeState() const;
    void addShortContainerIdToNodeMetadata();
    void addAWSInstanceIdToNodeMetadata();
    void addHostNameToNodeMetadata();
    void sendAgentStartedEvent() const;

    // Every state refers to these two, so they outlive the states this agent holds.
    const AppAgentInfo appAgentInfo_;
    const AppAgentConfig appAgentConfig_;
    const AppAgentDelegate& delegate_;
    const TimeSource& time_;
    // The filter texts in the order given, applied again to every new state.
    std::vector<std::string> sensitiveDataFilters_;
    // Shared with the deleter of every state made here, which may run after the agent is gone.
    const std::shared_ptr<RetiredStates> retiredStates_ = std::make_shared<RetiredStates>();
    const std::shared_ptr<LeftoverCounts> leftoverCounts_ = std::make_shared<LeftoverCounts>();
    // Mutable: the purge pass, a const action, forgets the states gone meanwhile.
    mutable ReplacedStates replacedStates_;

public:
    // ---- Transactions and exit calls of the application ----
    // A transaction's handle is the address of its context, an exit call's the address of the
    // exit call; null stands for none. The host calls these from several application threads at
    // once, with the agent lock held shared at most: the operations that read the current
    // state take the lock's proof; the others work on the state a transaction started in.

    // The running transaction of a handle; none, with a WARN line, for null or a handle that is
    // not (or no longer) running.
    std::shared_ptr<BusinessTransactionContext> findTransaction(void* handle, const char* caller) const;
    // Whether a transaction started with this header text would begin a chain of its own rather
    // than continue the caller's.
    virtual bool shouldCreateNewBt(const utf8::string& correlationHeader, AgentLockHeld lock) const;
    // The handle of a started transaction; null while the agent is not enabled and for a header
    // that disables detection. An invalid header starts an originating transaction.
    virtual void* startBusinessTransaction(const utf8::string& name, const utf8::string& entryPointType,
                                           const utf8::string& correlationHeader, AgentLockHeld lock) const;
    virtual void* startBusinessTransaction(const utf8::string& name, const utf8::string& entryPointType,
                                           const utf8::string& correlationHeader, const utf8::string& threadName,
                                           AgentLockHeld lock) const;
    // Stops in the registry the transaction started in. The handle stays valid while the stop
    // waits for exit calls still running; the last of them to stop completes it.
    virtual void stopBusinessTransaction(void* handle) const;
    // Forgets the transaction and its running exit calls; nothing is reported.
    virtual void dropBusinessTransaction(void* handle) const;

    // A transaction its caller holds instead of the running-transaction set, as the SDK does
    // with its own handle registry: the caller keeps the context alive, finds it by its own
    // handle, and ends it once, by stopHeldBusinessTransaction or dropHeldBusinessTransaction.
    // Null where startBusinessTransaction returns null, with its lines.
    std::shared_ptr<BusinessTransactionContext> startHeldBusinessTransaction(const utf8::string& name,
                                                                             const utf8::string& entryPointType,
                                                                             const utf8::string& correlationHeader,
                                                                             const utf8::string& threadName,
                                                                             AgentLockHeld lock) const;
    // The same for a key whose texts the caller has checked to be well-formed UTF-8: the name is
    // copied once, into the key, instead of into a text and then into the key.
    std::shared_ptr<BusinessTransactionContext> startHeldBusinessTransaction(const BtNameAndType& key,
                                                                             const utf8::string& correlationHeader,
                                                                             const utf8::string& threadName,
                                                                             AgentLockHeld lock) const;
    void stopHeldBusinessTransaction(BusinessTransactionContext& context) const;
    void dropHeldBusinessTransaction(BusinessTransactionContext& context) const;

    // Errors. A positive HTTP status code is renamed by the controller's error rules first; an
    // error they rename to nothing is dropped.
    virtual void addErrorToTransaction(void* handle, const utf8::string& name, const utf8::string& message,
                                       int httpStatusCode, bool markBtAsError, AgentLockHeld lock) const;
    virtual void addErrorToTransaction(void* handle, const utf8::string& name, const utf8::string& message,
                                       int httpStatusCode, bool markBtAsError, bool useNameAsText,
                                       AgentLockHeld lock) const;
    virtual void addErrorToTransaction(void* handle, const utf8::string& name, const utf8::string& message,
                                       const StackTraceData& stackTrace, int httpStatusCode, bool markBtAsError,
                                       AgentLockHeld lock) const;
    virtual void addErrorToTransaction(void* handle, const utf8::string& keyPrefix, const utf8::string& name,
                                       const utf8::string& summary, const utf8::string& message,
                                       const utf8::string& detailText, const std::vector<StackTraceData>& stackTraces,
                                       int httpStatusCode, bool markBtAsError, AgentLockHeld lock) const;
    // An error the application logged, treated as the controller's rules for logged errors say.
    virtual void addErrorToTransaction(void* handle, const utf8::string& name, const utf8::string& detailName,
                                       const utf8::string& message, const utf8::string& detailText,
                                       AgentLockHeld lock) const;
    virtual void addErrorToTransaction(void* handle, const utf8::string& keyPrefix, const utf8::string& name,
                                       const utf8::string& summary, const utf8::string& message,
                                       const utf8::string& detailName, const utf8::string& detailText,
                                       const StackTraceData& stackTrace, int httpStatusCode, bool markBtAsError,
                                       bool useNameAsText, AgentLockHeld lock) const;

    // Snapshots.
    virtual bool isSnapshotRequired(void* handle) const;
    virtual void setSnapshotRequired(void* handle) const;
    virtual void addDataToTransactionSnapshot(void* handle, vln_snapshot_data_type kind, const utf8::string& key,
                                              const utf8::string& value) const;
    virtual void setUrlInTransactionSnapshot(void* handle, const utf8::string& url) const;
    virtual void setHttpParamsInTransactionSnapshot(void* handle, const utf8::string& url,
                                                    const utf8::string& httpMethod, int httpResponseCode) const;
    // The request values the transaction's data gatherers ask for, asked of the host's function.
    virtual void addHttpDataToTransactionSnapshot(void* handle, const RequestDataFunction& requestData) const;

    // Call-graph data the host built for the transaction's snapshot, taken out of data; for a
    // null handle data stays with the caller.
    virtual void addCallGraphDataToTransactionSnapshot(
        void* handle, std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper>& data) const;
    // The exit call's snapshot record and time, into a call-graph element the host built.
    void addExitCallToCallElement(void* exitCall, com::orrisant::ee::dto::pb::CallElement* element) const;

    // Process snapshots the controller asks for, taken by the host: it takes the oldest request,
    // starts the snapshot (every transaction then counts its completed requests into it), names
    // the transactions that ran during it, and hands it in.
    virtual bool getUserProcessSnapshotParameters(int& requestId, int& captureSeconds, AgentLockHeld lock) const;
    virtual void startProcessSnapshot(AgentLockHeld lock) const;
    virtual void addProcessSnapshot(std::unique_ptr<com::orrisant::ee::dto::pb::ProcessSnapshotData> data,
                                    AgentLockHeld lock) const;
    // Refused, with a WARN line, unless the text is a UUID in its standard form.
    virtual void addProcessSnapshotGuid(void* handle, const utf8::string& guid) const;
    // Whether the controller switched object instance tracking on for this node.
    virtual bool getInstanceTrackingConfig(AgentLockHeld lock) const;

    // Times and call-graph frames.
    void setStartTimeForBusinessTransaction(void* handle, std::int64_t millis);
    void setTimeTakenMillisForBusinessTransaction(void* handle, std::int64_t millis);
    // The frame lives as long as the transaction's call graph holds it; null without a snapshot.
    CallGraphElement* beginFrameInBusinessTransaction(void* handle, FrameType type, const char* className,
                                                      const char* methodName, const char* fileName, int line);
    // Ends a frame of the transaction; a frame does not know its transaction.
    bool endFrameInBusinessTransaction(void* handle, CallGraphElement* frame, int timeMillis);
    // A time of -1 (the two-argument form) takes the exit call's own.
    bool addExitCallToTopFrame(void* handle, void* exitCall, int timeMillis);
    // The same for a held transaction.
    bool addExitCallToTopFrame(BusinessTransactionContext& context, void* exitCall, int timeMillis);
    bool addExitCallToTopFrame(void* handle, void* exitCall);

    // The name the controller's naming rules give a request of the entry point type; excluded
    // (with the empty name) while the agent is not enabled and when no rule names the request.
    // eumEnabled: whether end-user monitoring applies to the request.
    virtual std::string getBusinessTransactionName(const utf8::string& entryPointType, RequestDataFunction requestData,
                                                   bool& excluded, bool& eumEnabled, AgentLockHeld lock) const;
    // Whether the host is to instrument the method as the entry of a transaction of the entry
    // point type, by the controller's custom rules on class and method, with the including
    // rule's name; false with the empty name while the agent is not enabled.
    virtual std::pair<bool, std::string> shouldInstrumentFunction(const utf8::string& entryPointType,
                                                                  const InstrumentationMethodBase& method,
                                                                  AgentLockHeld lock) const;

    // Identity and end-user monitoring.
    virtual std::int64_t getBusinessTransactionId(void* handle) const;
    virtual std::string getBusinessTransactionGuid(void* handle) const;
    virtual void setEumEnabled(void* handle, bool enabled) const;
    // The end-user-monitoring cookie fields of an originating transaction (one-letter names
    // when asked); none for a continuing transaction or one not taking part in EUM.
    virtual void getEumCookieFields(void* handle, bool shortNames,
                                    std::vector<std::pair<std::string, std::string>>& fields) const;

    // Analytics of a transaction whose records the controller asked for: the HTTP values its
    // data gatherers name, asked of the host, and user data; both kept redacted.
    virtual void addAnalyticsHttpData(void* handle, const RequestDataFunction& requestData) const;
    virtual void addAnalyticsUserData(void* handle, const utf8::string& key,
                                      const AnalyticsCollectorInterface::UserDataValue& value) const;
    virtual bool isAnalyticsEnabledForTransaction(void* handle) const;

    // An exit call with its transaction (which owns it) kept alive while it is used.
    struct RunningExitCall {
        ExitCall* exitCall = nullptr;
        std::shared_ptr<BusinessTransactionContext> context;
        explicit operator bool() const { return exitCall != nullptr; }
    };

    // Exit calls; each creation returns the exit call's handle, or null.
    void* createExitCall(void* handle, const utf8::string& exitPointType, const utf8::string& exitPointSubtype,
                         const utf8::string& category, const utf8::string& displayName, const utf8::string& addKey,
                         ExitCallType type, bool identify) const;
    virtual void* createExitCall(void* handle, const utf8::string& exitPointType, const utf8::string& exitPointSubtype,
                                 const utf8::string& category, const utf8::string& displayName,
                                 const utf8::string& addKey, bool identify) const;
    virtual void* createExitCall(void* handle, const utf8::string& exitPointType, const utf8::string& exitPointSubtype,
                                 const utf8::string& category, const utf8::string& displayName, bool identify) const;
    virtual void* createAsyncExitCall(void* handle, const utf8::string& exitPointType,
                                      const utf8::string& exitPointSubtype, const utf8::string& category,
                                      const utf8::string& displayName, const utf8::string& addKey, bool identify) const;
    virtual void* createInProcessAsyncExitCall(void* handle, const utf8::string& addKey) const;
    // The exit call was created here and is neither stopped nor dropped.
    bool isValidExitCall(void* exitCall) const;
    // The exit call when it is valid and has what its kind needs to report (a usable backend
    // unless it is in-process or does not propagate); null, with a WARN line, otherwise.
    ExitCall* validateExitCall(void* exitCall) const;
    virtual void startExitCall(void* exitCall) const;
    // Completes a stop of its transaction that waited for it.
    virtual void stopExitCall(void* exitCall) const;
    // Refused once the exit call has its backend.
    virtual void addIdentifyingPropertyToExitCall(void* exitCall, const utf8::string& name,
                                                  const utf8::string& value) const;
    // The same for each property of a set, which a call without properties shares.
    void addIdentifyingPropertiesToExitCall(void* exitCall, const IdentifyingProperties& properties) const;
    void disableResolutionForExitCall(void* exitCall) const;
    virtual void addDetailsToExitCall(void* exitCall, const utf8::string& details) const;
    virtual void setTimeTakenMillisForExitCall(void* exitCall, std::int64_t millis) const;
    virtual void setStartTimeMillisForExitCall(void* exitCall, std::int64_t millis) const;
    // The header text for the call, or "notxdetect=true" when none applies.
    virtual std::string getCorrelationHeader(void* exitCall) const;
    virtual void addErrorToExitCall(void* exitCall, const utf8::string& name, const utf8::string& message,
                                    bool markBtAsError) const;
    // Reported under the exit call's own error name.
    virtual void addErrorToExitCall(void* exitCall, const utf8::string& message, const StackTraceData& stackTrace,
                                    bool markBtAsError) const;
    virtual void addErrorToExitCall(void* exitCall, const utf8::string& keyPrefix, const utf8::string& name,
                                    const utf8::string& summary, const utf8::string& message,
                                    const std::vector<StackTraceData>& stackTraces, bool markBtAsError) const;
    virtual void addHttpErrorToExitCall(void* exitCall, const utf8::string& name, const utf8::string& message,
                                        int httpStatusCode, bool markBtAsError) const;
    virtual void addHttpErrorToExitCall(void* exitCall, const utf8::string& message, const StackTraceData& stackTrace,
                                        int httpStatusCode, bool markBtAsError) const;
    virtual void addHttpErrorToExitCall(void* exitCall, const utf8::string& keyPrefix, const utf8::string& name,
                                        const utf8::string& summary, const utf8::string& message,
                                        const std::vector<StackTraceData>& stackTraces, int httpStatusCode,
                                        bool markBtAsError) const;
    // An empty name takes the exit call's own error name.
    void addStackTraceErrorToExitCall(void* exitCall, const utf8::string& keyPrefix, const utf8::string& name,
                                      const utf8::string& summary, const utf8::string& message,
                                      const StackTraceData& stackTrace, int httpStatusCode, bool markBtAsError) const;
    void reportExitCallError(void* exitCall, const utf8::string& keyPrefix, const utf8::string& name,
                             const utf8::string& summary, const utf8::string& message, const StackTraceData& stackTrace,
                             int httpStatusCode, bool markBtAsError) const;
    virtual void addSnapshotExitCallProperties(void* exitCall, const utf8::string& name, const utf8::string& value);
    // User data for the analytics record of the exit call, while analytics is on.
    void addAnalyticsExitCallData(void* exitCall, const utf8::string& key,
                                  const AnalyticsCollectorInterface::UserDataValue& value);

    // An exit call its caller holds instead of the exit-call set: the caller keeps the call and
    // its transaction alive, hands the call back to each operation below, which then looks
    // nothing up, and stops it once. Every other operation takes its address. Empty, with the
    // lines of createExitCall, when the call is refused.
    RunningExitCall createHeldExitCall(void* handle, const utf8::string& exitPointType,
                                       const utf8::string& exitPointSubtype, const utf8::string& category,
                                       const utf8::string& displayName, const utf8::string& addKey, ExitCallType type,
                                       bool identify) const;
    // The same in a held transaction.
    RunningExitCall createHeldExitCall(std::shared_ptr<BusinessTransactionContext> context,
                                       const utf8::string& exitPointType, const utf8::string& exitPointSubtype,
                                       const utf8::string& category, const utf8::string& displayName,
                                       const utf8::string& addKey, ExitCallType type, bool identify) const;
    void startExitCall(const RunningExitCall& call) const;
    void stopExitCall(const RunningExitCall& call) const;
    // The same for a caller that keeps the call's transaction alive another way.
    void stopExitCall(ExitCall& exitCall, BusinessTransactionContext& context) const;
    void addStackTraceErrorToExitCall(const RunningExitCall& call, const utf8::string& keyPrefix,
                                      const utf8::string& name, const utf8::string& summary,
                                      const utf8::string& message, const StackTraceData& stackTrace, int httpStatusCode,
                                      bool markBtAsError) const;
    void reportExitCallError(const RunningExitCall& call, const utf8::string& keyPrefix, const utf8::string& name,
                             const utf8::string& summary, const utf8::string& message, const StackTraceData& stackTrace,
                             int httpStatusCode, bool markBtAsError) const;

    // Asynchronous work of a transaction: an in-process exit call, started; and the
    // transaction its callback runs as, which ends that exit call.
    virtual void* createAsyncCallback(void* handle, const utf8::string& addKey) const;
    virtual void* startAsyncCallback(void* exitCall, const utf8::string& threadName, AgentLockHeld lock) const;
    // The same for a callback that another exit call (the one that carried the work over) leads
    // to: the transaction is that exit call's, and it enters the callback's snapshot.
    virtual void* startAsyncCallback(void* exitCall, void* carrier, const utf8::string& threadName,
                                     AgentLockHeld lock) const;
    virtual void stopAsyncCallback(void* handle) const;
    // ---- end of transactions and exit calls ----

private:
    // The caller's header of a request about to start, read into header (null again when it is
    // refused as a continuing header, with its line); false when it turns correlation off, which
    // starts no request. Out of the start's way, as most requests come without one.
    bool readIncomingHeader(const utf8::string& text, const AppAgentState& state,
                            std::unique_ptr<CorrelationHeader>& header) const;
    // The start's TRACE line, built out of the start's way once the logger wants it.
    [[gnu::noinline]] void traceStarting(const CorrelationHeader* header, const BtNameAndType& key) const;
    // Looks up only; no line.
    RunningExitCall findExitCall(void* exitCall) const;
    // The callback of an exit call as a request of the transaction, which ends the exit call.
    void* startCallbackOf(void* exitCall, const std::shared_ptr<BusinessTransaction>& transaction,
                          const utf8::string& threadName, AgentLockHeld lock) const;
    // validateExitCall's look-up and lines.
    RunningExitCall checkExitCall(void* exitCall) const;
    // validateExitCall's lines for a call found: whether it has what its kind needs to report.
    bool reportsCompletely(const ExitCall& exitCall) const;
    // The same for a held call, refused as invalid once stopped.
    bool isRunningAndComplete(const ExitCall& exitCall) const;
    // The stop of a call found complete, and of its transaction when that waited for its calls.
    void stopCompleteExitCall(ExitCall& exitCall) const;
    void completeWaitingStop(BusinessTransactionContext& context) const;
    // Each removes its entry only when it is still there, so that a stop completed by an exit
    // call's end and one by the transaction's end forget the transaction once.
    void forgetTransaction(const BusinessTransactionContext& context) const;
    void forgetExitCall(void* exitCall) const;
    void forgetExitCallsOf(BusinessTransactionContext& context) const;

    // Striped, with leaf locks: nothing is called out while a stripe is locked, and a
    // transaction's last reference is let go only after it.
    // The one reference that keeps a running transaction alive between its start and its stop
    // or drop, under the context's own address, which is its handle.
    mutable ConcurrentPointerSet<BusinessTransactionContext> transactions_;
    // The exit calls created by address and neither stopped nor dropped, each with its
    // transaction: a transaction dropped or stopped on another thread is not destroyed under a
    // running exit call. A held exit call is its caller's to keep, and never in it.
    mutable StripedAddressMap<void*, std::shared_ptr<BusinessTransactionContext>> exitCalls_;
    // Any caller may send a header that does not continue a transaction on every request.
    static constexpr const char* kInvalidHeader =
        "Correlation Header %1% is invalid, txn will use an originating header";
    mutable RepeatedLineLimit invalidHeaderLines_{time_.clock};
    // ... and one whose values do not parse.
    mutable RepeatedLineLimit headerValueLines_{time_.clock};
    // These two, whose counts the overflow report writes once their minute has ended and the
    // agent what is left at term: they outlive every state.
    RepeatedLines headerLines_;
};

}  // namespace agent
}  // namespace vln
