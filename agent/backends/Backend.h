#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DTOProtocolBuffers.pb.h"
#include "agent/backends/IdentifyingProperties.h"
#include "agent/concurrency/RelaxedCounter.h"
#include "agent/concurrency/RelaxedValue.h"
#include "agent/concurrency/StripedReferences.h"
#include "agent/metrics/ExitCallCustomMetricCategory.h"

namespace vln {
namespace agent {

class BackendCaller;
class BackendRegistry;
class Logger;

namespace metrics {
class BackendMetrics;
}  // namespace metrics

// One called system as the agent knows it: its identity (exit point type, subtype and
// identifying properties, fixed at creation), the controller's record of it, its registration
// and resolution state, the metric containers of calls to it and the transactions that call
// it. Created and kept by the backend registry; each exit call that uses it holds a reference
// too, so a backend the controller removes lives on until its last exit call ends.
//
// State changes and metric resets run with the registry's guard held exclusively (the
// registry takes it for its own operations); the state is also atomic, so that an exit call
// asks whether its backend is still valid without the guard. Reports run with the guard held
// shared, so that they proceed side by side; a report's category container is made under the
// backend's own small mutex. The controller's record is replaced or changed only under the
// exclusive agent lock as well: exit calls and their metric containers read its ids without the
// guard, under the agent lock held shared. The display name, which an exit call may give the
// backend under the guard alone, is therefore kept apart from the record. The links between
// backends and their calling transactions have a mutex of their own, for the whole process: a
// backend and a transaction that calls it may each lose their last reference on a different
// application thread at once, and each must find the other whole or not at all. Order: guard ->
// links mutex -> a transaction's mutex.
class Backend {
public:
    enum BackendState {
        DISCOVERED = 0,
        RESOLVED = 1,
        REGISTERED = 2,
        FEDERATED_RESOLVED = 3,
        RESOLVED_NOT_CALLED = 4,
        RERESOLVED = 5,
        INVALID = 6,
    };

    using Record = com::orrisant::ee::dto::pb::UnresolvedBackendCallInfo;
    using FederatedResolution = com::orrisant::ee::dto::pb::FederatedBackendResolution;
    using Category = metrics::ExitCallCustomMetricCategory;

    // Only the registry builds backends. The identity is read from the record once.
    Backend(std::uint32_t indexId, BackendRegistry& registry, std::unique_ptr<Record> record, bool overflow);
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    // Tells every calling transaction to drop its containers for this backend.
    ~Backend();

    // Takes a transaction that goes away off the lists of the backends it called: the
    // function lists them, and is called with the links mutex held, so that none of them can
    // go meanwhile.
    static void forgetCaller(BackendCaller& transaction, const std::function<std::vector<Backend*>()>& calledBackends);

    std::uint32_t indexId() const { return indexId_; }
    BackendState state() const { return state_.load(); }
    // Grows with every change of the state or the controller's record: what was derived from the
    // backend at one count still holds while the count is the same. Read under the registry's guard.
    std::uint64_t changeCount() const { return changes_.load(); }
    bool isOverflow() const { return overflow_; }

    const std::string& exitPointType() const { return exitPointType_; }
    const std::string& exitPointSubType() const { return exitPointSubType_; }
    // The registry's exit type name: the subtype of a generic custom type, else the type.
    std::string exitPointName() const;
    const IdentifyingProperties& properties() const { return properties_; }
    // Takes the texts of an equal set, as read back from the record, so that the exit calls
    // holding that set find the backend by comparing one address. Only before the registry
    // indexes the backend: its properties are part of its key.
    void shareProperties(const IdentifyingProperties& equal);
    // The controller's record, without the display name; namedRecord() is the record with it.
    const Record& record() const { return *callInfo_; }
    // A copy of the record carrying the display name, as the controller is sent it.
    Record namedRecord() const;

    // 0 while the record has no parent.
    std::int64_t backendId() const;
    bool hasBackendId() const;
    std::int64_t applicationComponentId() const { return callInfo_->applicationcomponentid(); }
    bool hasApplicationComponentId() const { return applicationComponentId() > 0; }
    std::int64_t destinationApplicationId() const { return callInfo_->destinationapplicationid(); }
    bool hasDestinationApplicationId() const { return destinationApplicationId() > 0; }
    // The name the backend was made with, or the one a later exit call gave it; any thread may
    // read it, with or without the guard.
    const std::string& displayName() const { return *displayName_.load(std::memory_order_acquire); }
    // Names a backend made without a name, once: a backend that has one keeps it, and an empty
    // name changes nothing. Guard held exclusively.
    void fillDisplayName(const std::string& name);

    // Meaningful only when FEDERATED_RESOLVED; empty texts and 0 otherwise.
    const std::string& federatedAcctGuid() const;
    const std::string& federatedAppId() const;
    std::int64_t federatedAppEntityId() const;

    // RESOLVED or RESOLVED_NOT_CALLED.
    bool isCrossAppResolved() const;
    // RESOLVED, REGISTERED, FEDERATED_RESOLVED or RERESOLVED.
    bool shouldRegisterMetrics() const;
    // An id above 0 and not INVALID: the backend's containers may register.
    bool reportMetrics() const;

    bool correlationEnabled() const { return correlationEnabled_.load(); }
    // Stored only when it changes: every exit call of every thread sets it, and each store would
    // take the backend's line out of the other threads' caches.
    void setCorrelationEnabled(bool enabled) {
        if (correlationEnabled() != enabled) {
            correlationEnabled_.store(enabled);
        }
    }

    // The references the registry hands to exit calls, counted by stripe of threads (see
    // BackendRegistry::createDiscoveredBackendLocked); null for a backend made without them.
    // Read only by the registry, for a backend it holds.
    void setThreadReferences(const StripedReferences<Backend>* references) { threadReferences_ = references; }
    const StripedReferences<Backend>* threadReferences() const { return threadReferences_; }

    bool hasAssociatedBusinessTransactions() const;
    void addCallingBT(BackendCaller& transaction);
    // Forgets the first entry of the transaction.
    void removeCallingBT(BackendCaller& transaction);

    // The own container for NONE, else that category's container, which may not exist yet.
    metrics::BackendMetrics* metrics(Category category) const;
    bool hasCategoryMetric(Category category) const;

    void setStateAndUpdate(BackendState state);
    // The metric effect of entering the state.
    void onStateUpdate(BackendState state);
    // Takes a controller record; the backend keeps its own display name.
    void onStateUpdate(std::unique_ptr<Record> record, BackendState state);
    void onStateUpdate(std::unique_ptr<Record> record, std::unique_ptr<FederatedResolution> resolution,
                       BackendState state);
    void onStateUpdate(std::int64_t componentId, BackendState state);
    // Fresh containers under the current destination, for this backend and its callers.
    void resetMetrics();

    // One finished exit call. Takes the registry's guard shared.
    void reportExitCall(Category category, std::int64_t timeTakenMs, bool isError, std::int64_t threadId);
    // A batch of callCount calls that each took timeMs, errorCount of them failed, counted as the
    // containers' aggregated reports count them, for the tier's own thread. Takes the guard shared.
    void reportAggregatedExitCalls(Category category, std::int64_t timeMs, std::int64_t callCount,
                                   std::int64_t errorCount);

    // The format of the state with "%1%" replaced by its number; the empty text, logged at
    // ERROR, in a state without a destination.
    std::string generateDestination(const std::string& unresolvedFormat, const std::string& componentFormat,
                                    const std::string& crossAppFormat, const std::string& federatedFormat) const;

private:
    static constexpr std::size_t kCategoryCount = 4;

    // One per process: guards every backend's callingBusinessTransactions_, so that a backend and
    // a transaction ending on two threads never reach each other half destroyed.
    static std::mutex& linksMutex();
    // Links mutex held.
    void removeCallingBTLocked(BackendCaller& transaction);

    // Under the shared guard: the category's container, made on the first call.
    metrics::BackendMetrics& categoryMetric(Category category);
    // Takes the guard shared and hands the own container and the category's to report, and
    // has reportCrossApp count the calls when they reached a resolved destination application.
    template <class Report, class ReportCrossApp>
    void reportInto(Category category, const Report& report, const ReportCrossApp& reportCrossApp);
    void registerMetrics();
    bool sameRecord(const Record& incoming) const;
    // Takes the controller's record in place of the current one, without its display name.
    // Exclusive agent lock held.
    void replaceRecord(std::unique_ptr<Record> record);

    Logger& logger_;
    const std::uint32_t indexId_;
    std::atomic<BackendState> state_{DISCOVERED};
    // Written with the guard held exclusively.
    RelaxedCounter<std::uint64_t> changes_;
    const bool overflow_;
    BackendRegistry& registry_;
    IdentifyingProperties properties_;
    // Without the display name. Replaced or written only under the exclusive agent lock.
    std::unique_ptr<Record> callInfo_;
    // The display name: the one the backend was made with until an exit call fills it in. Both
    // texts stay unchanged once displayName_ points at them, so that a reader without the guard
    // never meets a text being written; the filled-in one is written once, under the guard held
    // exclusively.
    const std::string madeName_;
    std::unique_ptr<const std::string> filledName_;
    std::atomic<const std::string*> displayName_;
    // The identity of the record at creation: the registry's index key, which must not change
    // while the backend is indexed, whatever record the controller sends later.
    const std::string exitPointType_;
    const std::string exitPointSubType_;
    std::unique_ptr<FederatedResolution> federatedResolution_;
    std::unique_ptr<metrics::BackendMetrics> metrics_;
    // Guards the making of categoryMetrics_ by exit calls under the registry's shared guard; a
    // reset replaces them under the guard held exclusively.
    std::mutex categoryMutex_;
    std::array<std::unique_ptr<metrics::BackendMetrics>, kCategoryCount> categoryMetrics_;
    // Under the links mutex.
    std::list<BackendCaller*> callingBusinessTransactions_;
    RelaxedValue<bool> correlationEnabled_{false};
    const StripedReferences<Backend>* threadReferences_ = nullptr;
};

}  // namespace agent
}  // namespace vln
