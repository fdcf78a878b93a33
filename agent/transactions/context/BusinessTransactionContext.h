#pragma once

#include <atomic>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <iosfwd>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/backends/CorrelationHeader.h"
#include "agent/concurrency/Published.h"
#include "agent/concurrency/SpinLock.h"
#include "agent/core/Guid.h"
#include "agent/core/Logger.h"
#include "agent/core/SnapshotOverflowHandler.h"
#include "agent/metrics/BusinessTransactionRuntime.h"
#include "agent/metrics/UpstreamCallChainLink.h"
#include "agent/snapshots/CallGraph.h"
#include "agent/snapshots/DiagnosticCount.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/snapshots/SnapshotPolicy.h"
#include "agent/snapshots/StackTrace.h"
#include "agent/snapshots/StackTraceData.h"
#include "agent/transactions/AnalyticsCollectorInterface.h"
#include "agent/transactions/RequestDataFunction.h"
#include "agent/transactions/context/ExitCallList.h"
#include "agent/transactions/context/RequestHandover.h"
#include "agent/transactions/registry/BTPurgeChecker.h"
#include "agent/transactions/registry/SlowTransactionChecker.h"

namespace com {
namespace orrisant {
namespace ee {
namespace dto {
namespace pb {
class DotnetTransactionSnapshotDataWrapper;
class RequestSegmentData;
class SnapshotExitCall;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace orrisant
}  // namespace com

namespace velanor {
namespace pb {
namespace Common {
class NameValuePair;
}  // namespace Common
}  // namespace pb
}  // namespace velanor

namespace vln {
namespace agent {

class AppAgentState;
class BusinessTransaction;
class DiagnosticData;
class ExitCall;

// The kinds of name and value pairs added to a transaction snapshot; each kind has its own
// redaction filter and its own field of the snapshot record. Fixed to int, so that any kind an
// application passes is a value of the type and can be refused as unknown.
enum vln_snapshot_data_type : int {
    SNAPSHOT_DATA_USER_DATA = 1,
    SNAPSHOT_DATA_HTTP_COOKIE = 2,
    SNAPSHOT_DATA_HTTP_PARAMETER = 3,
    SNAPSHOT_DATA_HTTP_REQUEST_HEADER = 4,
    SNAPSHOT_DATA_HTTP_SESSION_KEY = 5,
    SNAPSHOT_DATA_HTTP_RESPONSE_HEADER = 6
};

// One running request: its incoming correlation header, its business transaction, its times,
// exit calls, errors, call graph and snapshot record. Created by the factory, handed its
// settings, attached to its transaction and started by the transaction registry, ended by the
// registry's stop, which hands it what it reports into; the request turns what it gathered into
// metrics there. It never reaches the registry through the state.
//
// Thread safety: the application agent calls in from several application threads holding the
// agent lock only shared, and the slow-request and purge checkers from their own threads.
// - mutex_ guards the exit-call list and count, the frame bookkeeping and the stop sequence, so
//   that a stop completed by the end of the last exit call is serialised with exit-call creation
//   and with a concurrent stop attempt;
// - errorsLock_ (a spin flag) guards the error list;
// - snapshotOnce_ creates the snapshot record once, whichever path gets there first;
//   snapshotMutex_ serialises every snapshot decision (at the attachment, for an error, for a
//   slow request, on request) from its limit check through its counts, the snapshot's type and
//   trigger to the record and the header's mark, and guards the record's data and the URL,
//   method and code kept for it; it is taken after mutex_ and before headerMutex_;
// - eumLock_ (a spin flag) guards the EUM and analytics data;
// - headerMutex_ guards the correlation header once the request runs (made, stamped or marked for
//   snapshots while exit calls share it) and the stamp an originating request's header still
//   waits for;
// - the state and the times are atomics, read by the checkers and by the application agent;
// - purgeHook_ belongs to the purge checker, slowHook_ to the slow-request checker, each under
//   its stripe's lock.
// The transaction, the chain, the header's first update and the caller fields are set before
// the context is handed out and not changed afterwards.
class BusinessTransactionContext : public CallGraphContext {
public:
    enum ContextState { CREATED = 0, STARTED = 1, WAITING_FOR_EXIT_CALLS = 2, STOPPED = 3 };

    // The refusal of an error snapshot by the agent's snapshot limits, which their
    // refusedSnapshotLines thins out.
    static constexpr const char* kSkippingErrorSnapshot =
        "Skipping snapshot for BT %1%(bt ID %2%) as snapshot limit hit";

    // Who called this tier when the header comes from another application.
    struct UpstreamAppInfo {
        std::int64_t appId = 0;
        std::string exitPointGuid;
        std::string requestGuid;
    };

    // One error reported during the request.
    struct ErrorInfo {
        ErrorInfo(std::string keyPrefix, std::string errorName, std::string errorSummary, std::string errorMessage,
                  std::unique_ptr<StackTrace> stackTrace, int httpStatusCode, bool markBtAsError, bool useNameAsText);

        void setErrorDetails(std::string name, std::string text);
        // A status code above 0 outside 200 to 399.
        bool isHttpError() const;

        std::string keyPrefix;
        std::string errorName;
        std::string errorSummary;
        // Redacted.
        std::string errorMessage;
        // None when the application gave no frames or the controller cannot take the trace;
        // taken over by the diagnostic registry when the errors are processed.
        std::unique_ptr<StackTrace> stackTrace;
        int httpStatusCode;
        bool markBtAsError;
        bool useNameAsText;
        std::string detailName;
        std::string detailText;
    };

    // What the errors of a request count for its metrics and its snapshot.
    struct ErrorStats {
        // Per diagnostic: the occurrences in this request and their distinct details.
        SnapshotDiagnostics diagnosticCounts;
        // Errors that mark the request as an error request.
        std::uint64_t errorCount = 0;
        std::uint64_t httpErrorCount = 0;
        // Some error could not be kept as diagnostic data because of a limit.
        bool partialErrorInfo = false;
        // A counted diagnostic is registered with the controller or limited by it.
        bool hasRegisteredError = false;
        bool controllerLimitReached = false;
    };

    // Takes over the parsed header, or none for a request that came without one (it is made when
    // something first reads it); the state must be the one whose registries the request uses.
    BusinessTransactionContext(std::unique_ptr<CorrelationHeader> header, std::shared_ptr<AppAgentState> state,
                               const std::string& threadName);
    BusinessTransactionContext(const BusinessTransactionContext&) = delete;
    BusinessTransactionContext& operator=(const BusinessTransactionContext&) = delete;
    // Releases the snapshot slot the request held.
    virtual ~BusinessTransactionContext();

    // Every request makes and frees one context: its block comes from those its thread freed.
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size);

    virtual std::int64_t getBtSlowThreshold() const;

    // What the registry hands the request before it attaches the transaction; a request that
    // gets a transaction must have them.
    void setRequestSettings(const RequestSettings& settings) {
        snapshotLimits_ = &settings.snapshotLimits;
        devMode_ = settings.devModeEnabled;
        callGraphLimit_ = settings.callGraphLimit;
    }
    // Attaches the transaction once, takes its slow threshold and the chain, decides development
    // mode and stamps the request into the header.
    void setBt(std::shared_ptr<BusinessTransaction> transaction, std::vector<UpstreamCallChainLink> chain);
    // Stamps the start and takes the call graph's frame limit; the graph opens with the first frame.
    void start();
    // Whether a stop may complete now; fixes the time taken at the first attempt and leaves the
    // context waiting while exit calls are pending.
    bool canBeStopped();
    // Completes the request when it can be stopped: reports exit calls, errors and metrics into
    // what the registry hands it and closes the call graph.
    void stop(const StopReports& reports);

    void setBtTimeOverrideMillis(std::int64_t millis);
    void setBtStartTime(std::int64_t millis);
    // The start override when set, else the measured start.
    std::int64_t getBtStartTime() const;
    // The time-taken override when set, else the measured time (0 before the first stop attempt).
    std::int64_t getBtTimeMillis() const;
    // The measured start in wall-clock milliseconds; 0 before start.
    std::int64_t startTimeMillis() const { return startTimeMillis_.load(); }

    // Opens a frame of the application while a snapshot is being taken; empty otherwise or when
    // the call graph refuses it.
    std::shared_ptr<CallGraphElement> beginCallGraphFrame(FrameType type, const char* className, const char* methodName,
                                                          const char* fileName, int line);
    bool endCallGraphFrame(CallGraphElement& frame, int timeMillis);

    // Takes the exit call over; attaches it to the innermost open frame of the application.
    void addExitCall(std::unique_ptr<ExitCall> exitCall);
    // A time of -1 stands for the exit call's own time taken.
    bool addExitCallToTopFrame(const ExitCall& exitCall, std::int32_t timeMillis);
    // The transaction's per-backend metrics for a started exit call that has a backend.
    void addBackendCall(ExitCall& exitCall);
    bool exitCallPending() const;
    // Whether that very exit call belongs to this context.
    bool isValidExitCall(const ExitCall& exitCall) const;
    bool hasExitCallWithErrors() const;
    // Visits the exit calls, newest first, under the context's mutex: the visitor must not call
    // back into the context's exit-call, frame or stop operations.
    void forEachExitCall(const std::function<void(ExitCall&)>& visit);
    std::size_t exitCallCount() const;
    // The number of the next exit call, 1 for the first: each exit call takes its own as it is
    // made, so that calls made on two threads at once never carry the same hop.
    std::int32_t takeExitCallSequence();

    // Records an error after the refusals and redaction; none is thrown.
    void reportError(const std::string& keyPrefix, const std::string& errorName, const std::string& errorSummary,
                     const std::string& errorMessage, const std::string& detailName, const std::string& detailText,
                     const StackTraceData& stackTraceData, int httpStatusCode, bool markBtAsError, bool useNameAsText);
    // Turns the recorded errors into diagnostic data, counted for the stop's metrics and
    // snapshot; the stack traces go to the diagnostic registry. Run once, by the stop.
    ErrorStats processErrors();

    // The snapshot record exists.
    bool hasSnapshot() const { return snapshotCreated_.load(); }
    // The application asks for a snapshot: no limit applies and nothing is counted.
    void setNeedSnapshot();
    // The slow-request checker's snapshot of a request still running.
    bool startSlowSnapshot();
    // A snapshot for a request that a time-taken override made slow.
    bool startSnapshotIfNeeded();
    // The request GUID while a snapshot record exists.
    std::optional<std::string> getSnapshotGuid() const;
    // Adds a redacted pair of the kind to the snapshot record; dropped without a record.
    void addDataToSnapshot(vln_snapshot_data_type kind, const std::string& name, const std::string& value);
    // Keeps the URL, redacted, for the snapshot when a data gatherer of the transaction gathers
    // URLs for snapshots; otherwise it is not kept. Kept whether or not a record exists yet.
    void setUrlInSnapshot(const std::string& url);
    // Gathers into the snapshot record, redacted, the URL, request parameters, cookies and
    // headers that the transaction's data gatherers for snapshots ask of the request; nothing
    // without a record. The host's function runs without the record's lock.
    void parseHttpRequestData(const RequestDataFunction& requestData);
    // The URL as above, and the request's method and response code (-1: none).
    void setHttpParamsInTransactionSnapshot(const std::string& url, const std::string& httpMethod,
                                            int httpResponseCode);
    // Call-graph data the host built for the snapshot, used unless the application's own frames
    // make the graph; it replaces data given before.
    void addCallGraphData(std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper> data);
    // Enters an exit call of another request (the one that carried asynchronous work over to
    // this one) into the snapshot record, if there is one.
    void addExitCallToSnapshot(const ExitCall& exitCall, bool asyncEnd);
    // A process snapshot taken while the request ran, by its GUID in canonical text form.
    void addProcessSnapshotGuid(std::string guid);
    // Completes the snapshot record now, with this time taken, as the stop would (policy and
    // summary, identity, call chain, times, properties, URL, HTTP method and response code), when
    // the stop would: a record exists and the transaction has its id. A record is completed once,
    // so that none carries its properties twice: the stop leaves one completed here as it is.
    void completeSnapshot(std::int64_t timeTaken);
    std::string snapshotUrl() const;
    std::string httpMethod() const;
    int httpResponseCode() const;
    BTSnapshotType snapshotType() const;
    std::int32_t snapshotTrigger() const;
    // The snapshot record, or null; for a caller that knows the request is idle.
    const com::orrisant::ee::dto::pb::RequestSegmentData* snapshotRecord() const {
        return hasSnapshot() ? snapshot_.get() : nullptr;
    }

    ContextState state() const { return state_.load(); }
    const std::shared_ptr<BusinessTransaction>& businessTransaction() const { return businessTransaction_; }
    // The header stamped for the request: an originating request's header is made and stamped
    // when a reader first asks for it (most requests make no exit call and never need it). The
    // reference stays valid until the header changes while exit calls share it.
    const CorrelationHeader& correlationHeader() const;
    // The same for a change: the request's own header, copied first when exit calls share it.
    CorrelationHeader& correlationHeader();
    // A copy of the header taken under its lock, for an exit call being created while another
    // thread may mark the header for snapshots.
    CorrelationHeader copyCorrelationHeader() const;
    // The header as it is now, shared read-only by the exit calls created until it changes (a
    // snapshot mark): each call writes its hop over it instead of copying it, and a change
    // copies it first.
    std::shared_ptr<const CorrelationHeader> sharedCorrelationHeader() const;
    // Written at each read, and kept by no request that draws its own: most requests make no
    // exit call, take no snapshot and record no analytics, and the few that do read it once.
    std::string requestGuid() const;
    // The bytes of the GUID the request drew; null for a GUID the caller sent.
    const GuidBytes* ownRequestGuid() const { return requestGuid_.empty() ? &requestGuidBytes_ : nullptr; }
    const std::string& threadName() const { return threadName_; }
    bool devMode() const { return devMode_; }
    bool isOriginating() const { return originating_; }
    bool isSnapshotsDisabled() const { return snapshotsDisabled_; }
    void setEumEnabled(bool enabled) { eumEnabled_.store(enabled); }
    bool eumEnabled() const { return eumEnabled_.load(); }

    // End-user monitoring and analytics (BusinessTransactionContextEum.cpp); eumLock_ guards
    // what they keep, since the cookie is built on the application's thread while the stop may
    // record the request on another.
    // At least one error was recorded.
    bool hasErrors() const;
    // The client request GUID of the request's EUM cookie; empty until its fields were built.
    std::string eumRequestGuid() const;
    void setEumRequestGuid(std::string guid);
    // Takes the HTTP data of the request for its analytics record, with the URL, cookie, header
    // and parameter values redacted.
    void addAnalyticsHttpData(const AnalyticsCollectorInterface::HttpData& data);
    // Keeps the value under the name, replacing an earlier one, unless user data of that name
    // is sensitive.
    void addAnalyticsUserData(const std::string& name, const AnalyticsCollectorInterface::UserDataValue& value);
    AnalyticsCollectorInterface::HttpData analyticsHttpData() const;
    AnalyticsCollectorInterface::UserData analyticsUserData() const;
    // The recorded errors as the analytics record lists them, newest first, summaries redacted.
    std::vector<AnalyticsCollectorInterface::ErrorDetail> analyticsErrors() const;
    // True for the one caller that records the stopped request for analytics.
    bool markAnalyticsRecorded() { return !analyticsRecorded_.exchange(true); }
    AppAgentState& appAgentState() const { return *appAgentState_; }
    const std::shared_ptr<AppAgentState>& appAgentStatePtr() const { return appAgentState_; }
    const std::vector<UpstreamCallChainLink>& upstreamCallChain() const { return upstreamCallChain_; }
    // The calling application of a header from another application; null, with an ERROR line,
    // when there is none.
    const UpstreamAppInfo* getUpstreamAppInfo() const;

    // The purge checker's place in its queue, and the slow-request checker's in its watch.
    BTPurgeChecker<BusinessTransactionContext>::Hook& purgeHook() { return purgeHook_; }
    SlowTransactionChecker::Hook& slowHook() { return slowHook_; }

    // CallGraphContext; the state's logger.
    Logger& logger() const override;
    const Clock& clock() const override;
    bool supportCPPTypeInCallGraph() const override;
    // Runs while the call graph is encoded during the stop sequence, which holds mutex_.
    bool fillSnapshotExitCall(std::int32_t exitCallSequence, std::int32_t timeTakenMillis,
                              com::orrisant::ee::dto::pb::SnapshotExitCall& record) const override;

    // Set by the registry from the incoming header before setBt.
    std::int64_t callerAppId = -1;
    std::int64_t callerBtId = -1;
    bool sameAccount = false;
    bool crossApp = false;
    bool federated = false;

private:
    // Distinct, in the order of the exit calls that named them: a request names few, most none,
    // and an empty vector costs its stop nothing to make and free.
    using AddIds = std::vector<std::int64_t>;

    static constexpr std::int64_t kNoOverride = std::numeric_limits<std::int64_t>::min();

    void generateGuid();
    void extractCorrelationInformation();
    void extractUpstreamAppInfo();
    // With headerMutex_ held: makes an originating request's header if it has none yet; the second
    // also writes the stamp still pending, if any.
    void makeHeaderLocked() const;
    void writePendingStampLocked() const;
    // With headerMutex_ held: the header made if missing, and copied first if exit calls share
    // it, so that a change reaches none of them.
    CorrelationHeader& ownHeaderLocked() const;
    std::int64_t nowMillis() const;

    // Both under mutex_.
    void openCallGraphLocked();
    void endRootFrame(std::int64_t timeTaken);

    bool canBeStoppedLocked();
    bool exitCallPendingLocked() const;
    bool isValidExitCallLocked(const ExitCall& exitCall) const;
    bool addExitCallToTopFrameLocked(const ExitCall& exitCall, std::int32_t timeMillis);
    void reportMetricsAtStop(const StopReports& reports, const AddIds& addIds, std::int64_t errorCount,
                             std::int64_t httpErrorCount, std::int64_t timeTaken);
    // For a request that continues a caller's header only.
    void reportIncomingCallMetrics(const RequestContainers& containers, std::int64_t timeTaken,
                                   BusinessTransactionRuntime status, std::int64_t errorCount,
                                   std::int64_t httpErrorCount);
    void reportCrossAppMetricsForInboundCalls(const RequestContainers& containers, std::int64_t caller,
                                              std::int64_t timeTaken, std::int64_t errorCount);

    // Errors into diagnostic data.
    bool isValidDiagnosticData(const DiagnosticData& diagnostic, ErrorStats& stats) const;
    bool isValidStackTraceDiagnostic(const DiagnosticData& stackTrace, const std::string& errorName) const;
    void updateErrorStats(DiagnosticData& diagnostic, const ErrorInfo& error, ErrorStats& stats) const;

    // The snapshot decisions; each runs under snapshotMutex_ from the limit check to the record,
    // except the decision at the start, which runs while setBt still has the context to itself.
    // The count is the transaction's occurrence count as this request advanced it.
    // The policy is the one copy of it that the start's decision reads. A snapshot the decision
    // needs is then started within the limits.
    bool getNeedSnapshot(const SnapshotPolicy::Values& policy, std::uint32_t occurrenceCount);
    void startNeededSnapshot();
    void handleSnapshotForError(bool markBtAsError);
    bool startSnapshot();
    void createSnapshotRecord();
    // The stop's part, under mutex_: exit calls into the record (for a request with exit calls),
    // the record completed and handed to the snapshot manager (for a request with a snapshot).
    AddIds addExitCallsToSnapshotAtStop(const BusinessTransactionRegistryProperties& properties);
    bool canAddToSnapshotAtStop(const ExitCall& exitCall) const;
    void addDbExitCallsToSnapshotAt(std::vector<com::orrisant::ee::dto::pb::SnapshotExitCall*>& records,
                                    std::uint64_t limit);
    // The statistics are none for a request without errors.
    void queueSnapshotAtStop(ErrorStats* stats, std::int64_t timeTaken);
    // The graph of the application's frames, built outside the record's lock; none when it has
    // no frame or cannot be built.
    std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper> makeCallGraphData(
        com::orrisant::ee::dto::pb::RequestSegmentData& record, std::int32_t trigger) const;
    // Prepares graph data for the record: without its caller stack; none when it holds no graph.
    static std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper> finishCallGraphData(
        std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper> callGraphData,
        com::orrisant::ee::dto::pb::RequestSegmentData& record, std::int32_t trigger);
    // What a host adds to the snapshot besides the record; rare, so kept apart from the
    // context's own size.
    struct HostSnapshotData {
        std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper> callGraphData;
        std::vector<std::string> processSnapshotGuids;
        std::string url;
        std::string httpMethod;
        // The host completed the record ahead of the stop.
        bool recordCompleted = false;
    };
    // With snapshotMutex_ held.
    HostSnapshotData& hostSnapshotDataLocked();
    // A finished snapshot on its way to the snapshot manager: its graph is compressed and it is
    // queued once the ending thread has released the agent lock.
    struct PendingSnapshot {
        void compressAndQueue();

        std::shared_ptr<AppAgentState> state;
        // For the log line only: the request may be gone by then.
        const void* context = nullptr;
        std::unique_ptr<com::orrisant::ee::dto::pb::RequestSegmentData> record;
        std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper> callGraph;
        SnapshotDiagnostics diagnostics;
        bool partialErrorInfo = false;
        bool controllerLimitReached = false;
        bool hasRegisteredError = false;
    };
    void updateRsdDtoSnapshotPolicy(std::int64_t timeTaken);
    void updateRsdDtoForSnapshot(std::int64_t timeTaken);
    void addHttpParametersToSnapshot();
    // Both steps above, unless the host completed the record already (snapshotMutex_ held, a
    // record and a transaction with its id there).
    void completeSnapshotLocked(std::int64_t timeTaken);
    // With snapshotMutex_ held.
    void addDataToSnapshotLocked(vln_snapshot_data_type kind, const std::string& name, const std::string& value);
    void addDataTo(vln_snapshot_data_type kind, const std::string& name, const std::string& value,
                   velanor::pb::Common::NameValuePair& pair);

    // First member: the state outlives everything else the context owns, the logger included.
    const std::shared_ptr<AppAgentState> appAgentState_;
    // Second: its destruction takes the context out of the purge checker's queue, so the checker
    // must still be there. It is, since the state owns the transaction registry, which owns it.
    BTPurgeChecker<BusinessTransactionContext>::Hook purgeHook_;
    // Third, for the same reason: the slow-request checker's watch, which the stop leaves, or else
    // the destruction.
    SlowTransactionChecker::Hook slowHook_;
    std::shared_ptr<BusinessTransaction> businessTransaction_;
    // Guarded by headerMutex_ once the request runs. Null for an originating request until a reader
    // needs it; shared as it is with the exit calls (sharedCorrelationHeader).
    mutable std::shared_ptr<CorrelationHeader> correlationHeader_;
    // Guards correlationHeader_, made, stamped, marked and shared under it; taken after mutex_ and
    // snapshotMutex_.
    mutable std::mutex headerMutex_;
    // Guarded by headerMutex_, while stampPending_ says the header still waits for it.
    mutable CorrelationHeader::Stamp pendingStamp_;
    // The flags sit together in the gap before the next pointer: a context one allocation-cache
    // size larger would take the allocator's slow path at every request's start and end.
    const bool originating_;
    // The registry's development mode as handed with the settings, until setBt decides it for
    // the request.
    bool devMode_ = false;
    bool snapshotsDisabled_ = false;
    std::atomic<bool> eumEnabled_{false};
    // What the header, once stamped, says of where the request came from; no later change of the
    // header (a snapshot mark, an originating request's stamp) touches them.
    bool inProcessContinuation_ = false;
    bool doNotSelfResolve_ = false;
    // Set by the first of the threads that record the request for analytics.
    std::atomic<bool> analyticsRecorded_{false};
    // Guarded by headerMutex_; a flag of its own here instead of an optional stamp, whose flag
    // would take a word of its own.
    mutable bool stampPending_ = false;
    std::unique_ptr<UpstreamAppInfo> upstreamAppInfo_;
    // A request's own GUID is drawn at the start, so that a failing random device fails the
    // start as before; its text is written by each reader.
    GuidBytes requestGuidBytes_{};
    // The GUID of the caller's header for a request that continues it; else empty.
    std::string requestGuid_;
    const std::string threadName_;
    std::int64_t btSlowThreshold_ = 0;
    std::vector<UpstreamCallChainLink> upstreamCallChain_;
    std::atomic<ContextState> state_{CREATED};
    // The small members from here on sit in the gaps before the next pointer: a context one
    // allocation size larger costs every request 16 bytes more.
    // The last exit-call number taken; without mutex_.
    std::atomic<std::int32_t> lastExitCallSequence_{0};
    // Guarded by snapshotMutex_, as the URL and method are.
    int httpResponseCode_ = -1;
    std::atomic<std::int64_t> startTimeMillis_{0};
    std::atomic<std::int64_t> timeTakenMillis_{0};
    std::atomic<std::int64_t> timeTakenOverrideMillis_{kNoOverride};
    std::atomic<std::int64_t> startTimeOverrideMillis_{kNoOverride};

    // Guards the exit-call list and its count, the call graph and its open frames, and the stop
    // (a stop completed by the last exit call's end runs under it on that call's thread); taken
    // before snapshotMutex_ and headerMutex_.
    mutable std::mutex mutex_;
    // Guarded by mutex_: newest first.
    ExitCallList exitCalls_;
    // Both guarded by mutex_, and 32 bits wide so that they share a word: memory runs out long
    // before a request holds 2^32 exit calls or open frames.
    std::uint32_t exitCallCount_ = 0;
    std::uint32_t openFrameCount_ = 0;
    // Handed with the settings; read by start, before the context is handed out.
    std::uint64_t callGraphLimit_ = 0;
    // Made when the first frame begins.
    std::unique_ptr<CallGraph> callGraph_;
    std::shared_ptr<CallGraphElement> rootFrame_;
    bool apiFramesUsed_ = false;

    // Guards errors_; a leaf.
    mutable SpinLock errorsLock_;
    // Here, not with the record (nor, the spin lock below, with the EUM data): they fill the gap
    // before the next pointer, which keeps the context within the allocator's cache.
    // Publishes snapshot_ once it is made (release), so that readers test it without snapshotMutex_.
    Published<bool> snapshotCreated_{false};
    // Rarely contended (the application's thread against the one recording the request once), and
    // held only to copy or swap the request's own data: no call out, no other lock. Guards eumData_.
    mutable SpinLock eumLock_;
    std::once_flag snapshotOnce_;
    // Guarded by errorsLock_: newest first.
    std::forward_list<ErrorInfo> errors_;

    // Set once under snapshotOnce_ and published by snapshotCreated_; null again once the stop
    // handed the record to the snapshot manager.
    std::unique_ptr<com::orrisant::ee::dto::pb::RequestSegmentData> snapshot_;
    // Guards every snapshot decision of the request (limit check, counts, type, trigger, the
    // header's mark) and the record's data; taken after mutex_ and before headerMutex_.
    mutable std::mutex snapshotMutex_;
    // Guarded by snapshotMutex_, as is the record's data.
    BTSnapshotType snapshotType_ = BT_SNAPSHOT_NONE;
    std::int32_t snapshotTrigger_ = 0;
    // Handed with the settings; counts every snapshot decision and, at destruction, the end of
    // the snapshot.
    SnapshotOverflowHandler* snapshotLimits_ = nullptr;
    // Made by the first addition, the URL and method included.
    std::unique_ptr<HostSnapshotData> hostSnapshotData_;

    // What end-user monitoring and analytics keep of the request. Most requests keep none of it,
    // so it is made by the first addition instead of widening every context by its maps.
    struct EumData {
        std::string requestGuid;
        AnalyticsCollectorInterface::HttpData httpData;
        AnalyticsCollectorInterface::UserData userData;
    };
    // Runs the change on the data under eumLock_, making the data first (outside the lock) when
    // there is none yet.
    template <typename Change>
    void changeEumData(Change change);

    // Guarded by eumLock_; null until the first addition.
    std::unique_ptr<EumData> eumData_;
};

// " id: " + address + " (bt=" + entry point type + ":" + name + ")", or " (No assigned BT)".
std::ostream& operator<<(std::ostream& os, const BusinessTransactionContext& context);

}  // namespace agent
}  // namespace vln
