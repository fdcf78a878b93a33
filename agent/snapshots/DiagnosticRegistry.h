#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "AppAgentObjectsRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/snapshots/DiagnosticData.h"
#include "agent/snapshots/StackTrace.h"

namespace vln {
namespace agent {

class AppAgentState;
class Logger;
class NodeProperty;
class SnapshotManager;

namespace metrics {
class MetricContainer;
class MetricRegistry;
}  // namespace metrics

// Every piece of application diagnostic data of one agent state: finds or creates it by key,
// queues new diagnostics for registration with the controller under per-type limits, marks
// what a limit refuses, holds stack traces back until their error is registered, applies the
// controller's answers and exclusions, and tells the snapshot manager each time a diagnostic
// reaches an outcome.
//
// Thread safety: requests find or create their diagnostics when they stop and exit calls find
// their tasks when they are made, on application threads under the shared agent lock, while
// the exchange with the controller runs under the exclusive one. Every public operation
// therefore holds the registry's mutex; it calls the snapshot manager while holding it, so
// the snapshot manager must never call back into the registry. Diagnostics are never removed:
// the plain pointers handed out stay valid as long as the registry.
//
// Once a type is limited (the blacklist, the agent's or the controller's limit), a key not
// seen before gets no entry of its own: it is refused with the usual lines and answered with
// the type's one shared entry for that outcome, so that endless distinct error names cannot
// grow the tables.
class DiagnosticRegistry {
public:
    using AddsToRegister = google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::ApplicationDiagnosticData>;
    using RegisteredGroups =
        google::protobuf::RepeatedPtrField<velanor::pb::Agent::Objects::RegisteredApplicationDiagnosticDataGroup>;

    // The registration limits of one diagnostic type (errors and their stack traces share one).
    class DiagnosticRegistrationLimit {
    public:
        DiagnosticRegistrationLimit(const DiagnosticRegistry& registry, DiagnosticType type);

        // The node property's value for errors, stack traces and tasks, else 500; read at
        // every call, so a value the controller changes applies at once.
        std::uint64_t maxRegistered() const;
        // Counts one blacklisted diagnostic; true only when this count reached the blacklist
        // limit for the first time.
        bool incrementBlacklistCounter();

        DiagnosticType type() const { return type_; }

        std::uint64_t blacklistCounter = 0;
        bool blacklistLimitHit = false;
        bool controllerLimitHit = false;
        bool agentLimitHit = false;

    private:
        const DiagnosticRegistry& registry_;
        const DiagnosticType type_;
    };

    // Types 0 to 14 have tables; 0 has no type and stays empty.
    static constexpr std::size_t kTypeCount = 15;
    static constexpr std::uint64_t kDefaultRegistrationLimit = 500;
    static constexpr std::uint64_t kBlacklistLimit = 500;

    DiagnosticRegistry(const AppAgentState& state, metrics::MetricRegistry& metricRegistry,
                       SnapshotManager& snapshotManager);
    ~DiagnosticRegistry();
    DiagnosticRegistry(const DiagnosticRegistry&) = delete;
    DiagnosticRegistry& operator=(const DiagnosticRegistry&) = delete;

    DiagnosticRegistrationLimit& getRegistrationLimits(DiagnosticType type);
    const DiagnosticRegistrationLimit& getRegistrationLimits(DiagnosticType type) const;

    // Find or create, and queue while unregistered and not limited. Never null.
    DiagnosticData* getOrCreateNonStackTraceErrorDiagnostic(const std::string& name, const std::string& text);
    DiagnosticData* getOrCreateNonStackTraceErrorDiagnostic(const std::string& key, const std::string& name,
                                                            const std::string& text);
    DiagnosticData* getOrCreateStackTraceErrorDiagnostic(const std::string& name);
    DiagnosticData* getOrCreateStackTraceErrorDiagnostic(const std::string& keyPrefix, const std::string& name,
                                                         const std::string& text);
    // name is the key of the trace's error. The trace is taken over when a diagnostic is made
    // with it or adopts it; otherwise it stays with the caller.
    DiagnosticData* getOrCreateStackTraceDiagnostic(const std::string& name, std::unique_ptr<StackTrace>& stackTrace);
    DiagnosticData* getOrCreateThreadTaskDiagnostic(const std::string& name);
    DiagnosticData* getOrCreateDiagnostic(const std::string& name, const std::string& text, DiagnosticType type,
                                          bool isStackTraceError = false);

    // Finds, or creates with default name and text; never queues.
    std::shared_ptr<DiagnosticData> getOrCreateDiagnosticData(const std::string& key, DiagnosticType type);
    // Finds, or answers null; an agent-limited diagnostic whose type is below its maximum
    // again is released back to UNREGISTERED.
    std::shared_ptr<DiagnosticData> getDiagnosticData(const std::string& key, DiagnosticType type);
    // The error of a stack-trace key or name, or null.
    DiagnosticData* getErrorDiagnosticDataForStackTrace(const std::string& text) const;

    // The agent is enabled and some diagnostic waits for registration.
    bool hasUnRegisteredDiagnostics() const;
    // Appends every queued diagnostic to the objects registration request.
    void registerDiagnostics(AddsToRegister& addsToRegister);
    // Applies a successful objects registration answer.
    void onDiagnosticsRegistered(const RegisteredGroups& groups);
    // Marks the diagnostics the configuration lists as excluded.
    void onApplicationDiagnosticDataInfo(const com::orrisant::ee::dto::pb::ApplicationDiagnosticDataInfo& info);

    // Puts the container of every diagnostic registered with an id of 0 or more at the front.
    void collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const;

    // Errors and stack traces count together.
    std::size_t numRegisteredDiagnostics(DiagnosticType type) const;
    std::size_t numDiagnosticsToRegister(DiagnosticType type) const;
    bool isAgentRegistrationLimitHit(DiagnosticType type) const;
    bool isAgentErrorRegistrationLimitHit() const;

private:
    using DiagnosticPtr = std::shared_ptr<DiagnosticData>;
    using KeyTable = std::unordered_map<std::string, DiagnosticPtr>;
    using IdTable = std::unordered_map<std::int64_t, std::weak_ptr<DiagnosticData>>;
    // Why a new key of a limited type was refused.
    enum class LimitedOutcome { BLACKLIST, AGENT, CONTROLLER };

    // The steps below run with mutex_ held.
    DiagnosticPtr getOrCreateDiagnosticDataLocked(const std::string& key, const std::string& name,
                                                  const std::string& text, std::unique_ptr<StackTrace>& stackTrace,
                                                  DiagnosticType type, bool isStackTraceError,
                                                  const std::string& keyPrefix);
    DiagnosticPtr getOrCreateDiagnosticDataLocked(const std::string& key, DiagnosticType type);
    DiagnosticPtr getDiagnosticDataLocked(const std::string& key, DiagnosticType type);
    DiagnosticPtr createDiagnosticData(const std::string& key, const std::string& name, const std::string& text,
                                       std::unique_ptr<StackTrace> stackTrace, DiagnosticType type,
                                       bool isStackTraceError);
    DiagnosticData* getErrorDiagnosticDataForStackTraceLocked(const std::string& text) const;
    // The type's shared entry for a key refused before it had one of its own; null while the
    // type is not limited.
    DiagnosticPtr refuseNewDiagnostic(const std::string& key, DiagnosticType type);
    DiagnosticPtr limitedEntry(DiagnosticType type, LimitedOutcome outcome);

    std::size_t numRegisteredLocked(DiagnosticType type) const;
    std::size_t numToRegisterLocked(DiagnosticType type) const;
    bool isAgentRegistrationLimitHitLocked(DiagnosticType type) const;

    void queueDiagnosticForRegistration(DiagnosticData& diagnostic);
    bool isRegistrationLimitHit(DiagnosticType type, DiagnosticData& diagnostic);
    bool queueStackTraceErrorForRegistration(DiagnosticData& error, DiagnosticData& stackTrace);
    void markDiagnosticAsAgentLimited(DiagnosticData& diagnostic);
    void markDiagnosticAsBlacklistLimited(DiagnosticData& diagnostic);
    void markDiagnosticAsControllerLimited(DiagnosticData& diagnostic);
    void markDiagnostic(DiagnosticData& diagnostic, LimitedOutcome outcome);
    void processBlacklistedDiagnostic(DiagnosticData& diagnostic);
    void invalidateStackTraceDiagnostics(DiagnosticData& error);
    void notifyProcessed(const DiagnosticData& diagnostic);
    void removeFromQueue(DiagnosticType type, const std::string& key);

    // The exchange with the controller.
    void filterDiagnosticsToRegister();
    void populateADD(const DiagnosticData& diagnostic, com::orrisant::ee::dto::pb::ApplicationDiagnosticData& message);
    void processRegisteredGroup(const velanor::pb::Agent::Objects::RegisteredApplicationDiagnosticDataGroup& group,
                                std::vector<std::string>& stackTraceErrors, std::vector<std::string>& registeredObjects,
                                std::vector<std::string>& blacklistedObjects);
    void onDiagnosticRegistered(DiagnosticType type, const DiagnosticData::RegisteredData& record);
    DiagnosticType initializeRegisteredDiagnosticType(DiagnosticType type, const std::string& name) const;
    void handleBlacklistedDiagnostics();
    void handleRegisteredStackTraceErrors(const std::vector<std::string>& stackTraceErrors);
    void handleTrackedObjects(const std::vector<std::string>& registered, const std::vector<std::string>& blacklisted);

    Logger& logger_;
    const AppAgentState& state_;
    metrics::MetricRegistry& metricRegistry_;
    SnapshotManager& snapshotManager_;
    const NodeProperty& errorLimitProperty_;
    const NodeProperty& threadTaskLimitProperty_;

    // Taken by every operation (requests find or create their diagnostics at stop under the shared
    // agent lock), after the request context's mutex and before the snapshot manager's.
    mutable std::mutex mutex_;
    // The following are guarded by mutex_.
    std::array<KeyTable, kTypeCount> diagnosticsByKey_;
    std::array<IdTable, kTypeCount> diagnosticsById_;
    // Queued or sent and not answered, by type; a type without keys leaves the map. Ordered,
    // so that requests list the diagnostics in the same order each time.
    std::map<DiagnosticType, std::set<std::string>> registrationQueue_;
    // Error key -> keys of the stack traces that wait for that error's registration.
    std::unordered_map<std::string, std::set<std::string>> pendingStackTraces_;
    std::array<std::shared_ptr<DiagnosticRegistrationLimit>, kTypeCount> registrationLimits_;
    // Per type and limited outcome: the one entry that stands for every refused new key.
    std::map<std::pair<DiagnosticType, LimitedOutcome>, DiagnosticPtr> limitedEntries_;
};

}  // namespace agent
}  // namespace vln
