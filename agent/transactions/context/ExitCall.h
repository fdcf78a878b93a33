#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "TransactionMonitor.pb.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/backends/ExitCallProperties.h"
#include "agent/backends/IdentifyingProperties.h"
#include "agent/concurrency/Published.h"
#include "agent/concurrency/SpinLock.h"
#include "agent/core/Utf8String.h"
#include "agent/metrics/ExitCallCustomMetricCategory.h"
#include "agent/transactions/context/ExitCallHeader.h"

namespace vln {
namespace agent {

class Backend;
class BackendRegistry;
class ExitCallList;
class BusinessTransactionContext;
class Logger;
class TopSummaryStatsCollector;
struct StackTraceData;

// How an exit call leaves the request: synchronously, as an asynchronous task that carries a
// thread add id, or handed to another thread of this process (no backend then).
enum ExitCallType : std::int32_t { SYNC = 0, ASYNC = 1, ASYNC_IN_PROCESS = 2 };

// One outgoing call of a running request: what it calls (its properties, then its backend), its
// times, details and first error, and the request's correlation header (a read-only copy that the
// request's calls share) with the call's hop written over it and the text written for the call. Owned by its
// transaction context; at the end of the transaction it reports its numbers to the metric containers and its record to
// the snapshot.
//
// Application threads act on an exit call under the shared agent lock, so two of them may meet on
// one call: the texts, the collections, the overrides and the header the application changes are
// guarded by a one-byte spin lock (a leaf: nothing is called out while it is held, and it is held
// for a copy or a swap); the times, state and flags are atomic, and a flag tells a reader of the
// times whether an override is there to read under the lock. The backend is set by the association,
// which the application performs before the start. A backend's record and display name are read
// under the backend registry's read lock, since an association on another thread may change them;
// its state is atomic, so that asking whether the call has a valid backend takes no lock.
class ExitCall {
public:
    enum State { CREATED = 0, STARTED = 1, STOPPED = 2 };

    using Category = metrics::ExitCallCustomMetricCategory;
    using AnalyticsValue = std::variant<utf8::string, bool, std::uint32_t, std::int32_t, double>;
    using AnalyticsUserData = std::map<std::string, AnalyticsValue>;
    using SnapshotProperties = std::vector<std::pair<std::string, std::string>>;
    using SnapshotExitCall = com::orrisant::ee::dto::pb::SnapshotExitCall;
    using SnapshotExitCalls = google::protobuf::RepeatedPtrField<SnapshotExitCall>;

    // Destination texts of an unresolved backend, a component, another application and an
    // application of another account.
    static const std::string kUnresolvedDestination;
    static const std::string kComponentDestination;
    static const std::string kCrossAppDestination;
    static const std::string kFederatedDestination;
    static const std::string ASYNC_ACTIVITY_DETAIL_STRING;

    // A synchronous or asynchronous call to a backend described by the texts; the header is the
    // context's shared copy, the sequence the next one the context hands out.
    ExitCall(ExitCallType type, BusinessTransactionContext& context, const std::string& exitPointType,
             const std::string& exitPointSubtype, const std::string& category, const std::string& displayName,
             std::int64_t addId, bool identify);
    // A hand-off to another thread of this process: no properties, no category.
    ExitCall(ExitCallType type, BusinessTransactionContext& context, std::int64_t addId);
    ExitCall(const ExitCall&) = delete;
    ExitCall& operator=(const ExitCall&) = delete;
    ~ExitCall();

    // Through the thread's kept blocks (ExitCallBlocks).
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size);

    State state() const { return state_.load(); }
    ExitCallType exitCallType() const { return exitCallType_; }
    std::int64_t addId() const { return addId_; }
    std::int32_t sequence() const { return sequence_; }
    Category category() const { return category_; }
    const std::shared_ptr<Backend>& backend() const { return backend_; }
    // The backend is set and not INVALID.
    bool hasBackend() const;
    const ExitCallProperties& properties() const { return properties_; }
    const IdentifyingProperties& identifyingProperties() const { return properties_.properties; }
    const std::string& type() const { return properties_.exitPointType; }
    const std::string& subType() const { return properties_.exitPointSubType; }
    BusinessTransactionContext& context() const { return context_; }
    Logger& logger() const;
    // The call's copy of the request's header, as last updated for the call; for a reader that
    // knows no other thread disables the call's resolution or detection meanwhile.
    const CorrelationHeader& header() const;
    // The text written for the call; empty until start. Takes no lock: a written header never
    // changes, and stays until the call goes.
    std::string outgoingHeader() const;
    // The "exitguid" path of the call as its header carries it.
    std::string exitCallSequence() const;
    // The filtered message of the first error; empty without one.
    std::string errorMessage() const;
    std::string details() const;
    bool isTxnDetectionDisabled() const { return txnDetectionDisabled_.load(); }

    // The valid backend's display name, else the one the call was created with.
    std::string backendName() const;
    // Refused (DEBUG) once a backend is attached: the backend's identity is fixed.
    void addIdentifyingProperty(const std::string& name, const std::string& value);
    // The same for each of a set; a call that has none takes the set itself, sharing its texts.
    void addIdentifyingProperties(const IdentifyingProperties& properties);
    void setBackend(std::shared_ptr<Backend> backend);
    // Attaches the call's backend from the registry, switching the call's correlation off first
    // when there is none, it is the overflow backend or its correlation is off.
    void associateWithBackend(BackendRegistry& registry);
    // The association and then the start, under one hold of the registry's read lock when the
    // association needs the registry's guard no more than shared.
    void associateWithBackendAndStart(BackendRegistry& registry);

    void setTimeOverrideMillis(std::int64_t millis);
    void setStartTimeOverrideMillis(std::int64_t millis);
    // The override when set, else the measured start (wall-clock milliseconds).
    std::int64_t startTimeMillis() const;
    // The override when set, else the measured duration; -1 before stop without an override.
    std::int64_t timeTakenMillis() const;

    // Stamps the start, writes the call's header and serialises it.
    void start();
    // Measures the duration from the measured start; only a started call stops.
    void stop();

    // The called tier must not resolve the backend to itself. Once is enough: a second time
    // changes nothing.
    void disableResolution();
    // Asked for by the application, or by the controller's resolution of the backend.
    bool resolutionDisabled() const;
    // The called tier must not detect a transaction: the call's header becomes "notxdetect=true".
    // Once is enough, as above.
    void disableTxnDetection();

    // SQL of a "DB" call is stored normalised unless raw SQL is captured; any other text
    // through the URL filters.
    void setDetails(const std::string& text);
    // The details, else the identified backend's name, else the asynchronous activity text for
    // asynchronous calls.
    std::string getDetailString() const;
    // The backend's destination in the exit-call form; empty without an identified backend.
    std::string generateDestination() const;
    // Counts a started and stopped call with a destination; anything else is left out.
    void reportTopSummaryStats(TopSummaryStatsCollector& collector, const std::optional<std::string>& snapshotId) const;
    // The name the call's errors are registered under: "<type> Error".
    std::string getErrorADDName() const;

    void addSnapshotProperties(const std::string& name, const std::string& value);
    SnapshotProperties snapshotProperties() const;
    // Values under a key the "user-data" filters match are dropped.
    void addAnalyticsUserData(const std::string& key, const AnalyticsValue& value);
    AnalyticsUserData analyticsUserData() const;

    // Keeps the first filtered message and hands the error to the transaction context.
    void reportError(const std::string& keyPrefix, const std::string& errorName, const std::string& summary,
                     const std::string& message, const StackTraceData& stackTrace, int code, bool markBtAsError);

    // At the end of the transaction: the backend's and the transaction's containers of this call.
    void reportMetrics();

    bool shouldAddToSnapshot() const;
    // A negative time takes the call's own.
    void setSnapshotExitCall(SnapshotExitCall& record, bool asyncEnd, std::int64_t timeMillis) const;
    void addToSnapshotExitCalls(SnapshotExitCalls& records, bool asyncEnd) const;
    void addToSnapshot(com::orrisant::ee::dto::pb::RequestSegmentData& segment, bool asyncEnd) const;
    void addToCallElement(com::orrisant::ee::dto::pb::CallElement& element) const;
    // Folds another equal call into a record.
    void mergeSnapshotExitCall(SnapshotExitCall& record) const;

private:
    friend class ExitCallList;

    // Writes the call's hop over the header shared at creation, so that a second update writes
    // this call's hop once, and serialises it; takes the thread's recent header of the same hop
    // instead when there is one.
    void writeOutgoingHeader();
    // Makes the header written the call's current one.
    void publishOutgoingHeader(std::shared_ptr<const ExitCallHeader> written);
    // With the backend registry's read lock held: the header of the call's hop, the thread's
    // recent one of the same hop or a new one, kept for the calls after it unless the hop is a
    // hand-off or one that logs at each write.
    std::shared_ptr<const ExitCallHeader> outgoingHeaderLocked() const;
    // With the backend registry's read lock held.
    std::string generateDestinationLocked() const;

    std::shared_ptr<Backend> backend_;
    BusinessTransactionContext& context_;
    ExitCallProperties properties_;
    const Category category_;
    const std::int32_t sequence_;
    const ExitCallType exitCallType_;
    std::atomic<State> state_{CREATED};
    std::atomic<bool> resolutionDisabledFlag_{false};
    std::atomic<bool> txnDetectionDisabled_{false};
    // An override was set: its value is in the annotations, which it made. Set after the value,
    // under lock_, so that a reader that sees it finds the annotations.
    Published<bool> timeTakenOverridden_{false};
    Published<bool> startTimeOverridden_{false};
    // Guards written_ and annotations_ (the overrides and the call's own header copy included);
    // the text itself is read without it through current_. Taken after the request context's
    // mutex; a leaf. In the gap after the flags: a mutex here would take every call into a
    // larger size class of the allocator.
    mutable SpinLock lock_;
    // The context's header as it was when the call was created, shared with the context's other
    // calls and changed by none.
    const std::shared_ptr<const CorrelationHeader> originalHeader_;
    // The header as last written for the call (the hop over the original) with its text, shared
    // with the calls of the request that write the same hop: replaced under lock_, none until
    // the first write. The call's own copy of that header is made under lock_ when first read
    // (header()), for a call that shares another call's, and kept with the annotations.
    std::shared_ptr<const ExitCallHeader> written_;
    // The same header for the text's readers, who take no lock: set under lock_ after written_,
    // and a header it pointed to stays with the call (Annotations) when a later write replaces it.
    Published<const ExitCallHeader*> current_{nullptr};
    std::atomic<std::int64_t> startTime_{0};
    const std::int64_t addId_;
    std::atomic<std::int64_t> timeTaken_{-1};

    // What the application adds to some of its calls, made at the first addition: kept out of
    // line, so that a call stays within the allocator's per-thread cache size (the overrides too:
    // in the call, they would take it into the next size class of the allocator).
    struct Annotations {
        // What the application set in place of the measured times; -1: none.
        std::int64_t timeTakenOverride = -1;
        std::int64_t startTimeOverride = -1;
        std::string errorMessage;
        bool errorSet = false;
        std::string details;
        SnapshotProperties snapshotProperties;
        AnalyticsUserData analyticsUserData;
        // Headers a later write replaced, which a reader of the text may still be reading. A
        // call is written at each start (the SDK starts it once) and at most once more for each
        // flag it turns on.
        std::vector<std::shared_ptr<const ExitCallHeader>> replacedHeaders;
        // The call's own copy of a header it shares with another call of another sequence, made
        // when first read; none again once another header is written.
        std::unique_ptr<const CorrelationHeader> ownHeader;
    };
    // Made when missing; with lock_ held.
    Annotations& annotationsLocked() const;
    // The override when one was set and is not -1, else the measured value.
    std::int64_t overrideOr(const Published<bool>& overridden, std::int64_t Annotations::*override,
                            const std::atomic<std::int64_t>& measured) const;

    // Guarded by lock_.
    mutable std::unique_ptr<Annotations> annotations_;

    // The context's next older call: the context's list of calls, under the context's lock.
    std::unique_ptr<ExitCall> nextInContext_;
};

// "ExitCall=<address>, type=<type>/<subtype>, category=<category>, addId=<id>, transaction={...}".
std::ostream& operator<<(std::ostream& os, const ExitCall& exitCall);

}  // namespace agent
}  // namespace vln
