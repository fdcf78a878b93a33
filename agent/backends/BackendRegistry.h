#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index_container.hpp>

#include "agent/backends/Backend.h"
#include "agent/backends/BackendConfigList.h"
#include "agent/backends/BackendIdentifier.h"
#include "agent/backends/ExitCallProperties.h"
#include "agent/backends/IdentifyingProperties.h"
#include "agent/concurrency/StripedSharedMutex.h"
#include "agent/metrics/CrossAppMetricsKey.h"

namespace velanor {
namespace pb {
namespace Agent {
class ResolvedBackendInfo;
}  // namespace Agent
}  // namespace pb
}  // namespace velanor

namespace vln {
namespace agent {

class AppAgentState;
class BackendOverflowHandler;
class Logger;
class NodeProperty;
class SelfResolutionManager;

namespace metrics {
class BackendOverflowMetricContainer;
class CrossAppMetrics;
class MetricContainer;
class MetricRegistry;
}  // namespace metrics

// What attaching an exit call to its backend decided.
struct BackendAssociation {
    // Empty when the naming rules could not identify the backend.
    std::shared_ptr<Backend> backend;
    // The called tier must not detect a transaction: no backend, the overflow backend, or
    // correlation off for the backend.
    bool disableTxnDetection = false;
};

// Every backend of one application agent state: finds or creates the backend of each exit
// call under the naming rules and the discovery limit ("max-discovered-backends"; beyond it
// calls go to the overflow backend of their exit type), and lists the backends' metric
// containers for the minute rollup.
//
// One guard covers the registry and its backends. Exit-call starts look backends up and
// report into them while the agent lock is held only shared, from several threads at once:
// look-ups that find what they need and reports hold the guard shared; creating a backend,
// changing a backend's state or metrics, replacing the rules and listing the containers
// hold it exclusively. Lock order: guard -> backend links mutex -> a calling transaction's
// lock -> the overflow handler's mutex -> metric container mutexes -> metric registry mutex.
class BackendRegistry {
public:
    using Records = google::protobuf::RepeatedPtrField<Backend::Record>;
    using ResolvedBackendInfos = google::protobuf::RepeatedPtrField<velanor::pb::Agent::ResolvedBackendInfo>;
    using FederatedResolutions =
        google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::FederatedResolvedBackendResolution>;

    // Registers the discovery limit, builds the overflow container and hands the overflow
    // handler to the state's reporter.
    BackendRegistry(const AppAgentState& state, SelfResolutionManager& selfResolutionManager);
    BackendRegistry(const BackendRegistry&) = delete;
    BackendRegistry& operator=(const BackendRegistry&) = delete;
    ~BackendRegistry();

    // Finds or creates the backend of an exit call; a backend resolved before any call
    // becomes RESOLVED now that one calls it. exitCall is only printed.
    BackendAssociation associateExitCallWithBackend(const ExitCallProperties& properties, const void* exitCall);
    // The same with readLock() held, when the guard held shared is enough for it (a backend that
    // is found and needs no change, or none to identify), so that the call's start writes its
    // header under the same hold; none when the association needs the guard exclusively.
    std::optional<BackendAssociation> associateExitCallShared(const ExitCallProperties& properties,
                                                              const void* exitCall);
    // Held by whoever reads a backend's state together with what derives from it outside the
    // registry, so that they agree: an association on another thread may change the state or
    // reset the metrics. Never taken again by its holder.
    StripedSharedLock readLock() const { return StripedSharedLock(guard_); }
    // Finds or creates within the discovery limit; empty when the backend is not identified.
    std::shared_ptr<Backend> getOrCreateBackend(const ExitCallProperties& properties);
    // Finds only.
    std::shared_ptr<Backend> getBackend(const ExitCallProperties& properties);
    // Creates and indexes a DISCOVERED backend whose identity is not in the registry yet,
    // outside the discovery limit.
    std::shared_ptr<Backend> createDiscoveredBackend(const IdentifyingProperties& properties,
                                                     const std::string& exitPointType,
                                                     const std::string& exitPointSubType,
                                                     const std::string& displayName, bool correlationEnabled,
                                                     bool overflow);

    // The backends that count against the discovery limit: waiting to be registered, or
    // registered and not resolved.
    std::size_t numDiscoveredBackends() const;
    bool canRegisterBackends() const;
    bool hasUnRegisteredBackends() const;

    // "CUSTOM" with a subtype other than the empty text and "CUSTOM".
    static bool isGenericExitType(const std::string& type, const std::string& subtype);
    // Names backends of a generic custom type by their subtype, every other by its type.
    static std::string getExitTypeName(const std::string& type, const std::string& subtype);

    // The overflow container, the backends' containers that hold data and the outbound
    // cross-application containers.
    void collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const;

    // Counts a cross-application resolution of the backend into the outbound metrics of its
    // destination application and exit point name; removing one forgets the metrics with the
    // last resolution.
    void addCrossAppMetricsForOutboundCalls(const Backend& backend);
    void removeCrossAppMetricsForOutboundCalls(const Backend& backend);

    // Replaces the naming rules with a copy of the given ones, highest priority first.
    void updateBackendConfig(const BackendConfigs& configs);

    // The exchanges with the controller (BackendRegistryRegistration.cpp). They run while a
    // request is built or its answer applied, under the exclusive agent lock; they take the
    // guard all the same, since the purge pass may end exit calls meanwhile.

    // Appends the record of every backend waiting for registration; they stay waiting until
    // an answer names them.
    void registerBackends(Records& backendsToRegister);
    // The objects registration answer's four lists, in this order.
    void onBackendsRegistered(const Records& resolved, const Records& registered, const Records& unregistered,
                              const Records& invalid);
    // The ids of the live registered but unresolved backends, for the configuration poll;
    // forgets the ids of backends gone meanwhile.
    std::vector<std::int64_t> getUnresolvedBackends();
    // The configuration answer's registered but unresolved backends.
    void onRegisteredButUnresolvedBackendConfig(const ResolvedBackendInfos& backends);
    // Backend id -> component id for the ids the configuration poll sent.
    void updateUnresolvedBackends(const std::map<std::int64_t, std::int64_t>& componentIds);
    // The configuration answer's resolution records.
    void updateUnresolvedBackends(const Records& records);
    void updateFederatedResolvedBackends(const FederatedResolutions& resolutions);
    void deleteBackends(const google::protobuf::RepeatedField<std::int64_t>& ids);
    // The live backend the controller gave the id, else empty.
    std::shared_ptr<Backend> getRegisteredBackend(std::int64_t id);

    Logger& logger() const { return logger_; }
    const AppAgentState& appAgentState() const { return state_; }
    metrics::MetricRegistry& metricRegistry() const;

private:
    friend class Backend;
    friend class BackendOverflowHandler;

    enum class CreateAction { CREATE_WITHIN_LIMIT, LOOKUP_ONLY };

    struct Id {};
    struct TypeAndProperties {};
    // What identifies a backend in the table; refers to the texts of whoever it was made of.
    struct Identity {
        const std::string& type;
        const std::string& subtype;
        const IdentifyingProperties& properties;
        friend bool operator==(const Identity& lhs, const Identity& rhs) {
            return lhs.properties == rhs.properties && lhs.type == rhs.type && lhs.subtype == rhs.subtype;
        }
    };
    struct IdentityOf {
        using result_type = Identity;
        Identity operator()(const Backend& backend) const {
            return {backend.exitPointType(), backend.exitPointSubType(), backend.properties()};
        }
        Identity operator()(const std::shared_ptr<Backend>& backend) const { return (*this)(*backend); }
    };
    // Every exit call's start hashes its identity: the properties' hash is made once per set of
    // texts, and the type and subtype, short texts, are hashed a word at a time.
    struct IdentityHash {
        std::size_t operator()(const Identity& identity) const;
    };
    using BackendTable = boost::multi_index_container<
        std::shared_ptr<Backend>,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_non_unique<
                boost::multi_index::tag<Id>,
                boost::multi_index::const_mem_fun<Backend, std::uint32_t, &Backend::indexId>>,
            boost::multi_index::hashed_unique<boost::multi_index::tag<TypeAndProperties>, IdentityOf, IdentityHash>>>;

    struct CrossAppMetricsForOutboundCallsInfo {
        std::unique_ptr<metrics::CrossAppMetrics> metrics;
        std::int64_t count;
    };

    StripedSharedMutex& guard() const { return guard_; }

    // Guard held exclusively.
    std::shared_ptr<Backend> getOrCreateIdentifiedBackend(const Backend::Record& record);
    void resolveBackend(const std::shared_ptr<Backend>& backend, std::unique_ptr<Backend::Record> record);
    void onBackendResolved(std::unique_ptr<Backend::Record> record);
    void onBackendRegistered(std::unique_ptr<Backend::Record> record);
    void onBackendUnregistered(std::unique_ptr<Backend::Record> record);
    void onBackendInvalid(std::unique_ptr<Backend::Record> record);
    // Takes the backend out of the table with the state; exit calls that hold it go on.
    void removeBackend(std::unique_ptr<Backend::Record> record, Backend::BackendState state);
    void handleReresolution(std::unique_ptr<Backend::Record> record);
    template <typename Handler>
    void foreachBackend(const Records& records, Handler handler);

    // Guard held either way: fills in the identity the naming rules give the exit call; false
    // when they cannot identify it. Without the rules the exit call's own properties are the
    // identity and are not copied into the identifier: every exit call is identified. Filled in
    // place, since the identifier's properties are costly to move.
    bool identify(const ExitCallProperties& properties, BackendIdentifier& identifier) const;
    // The properties that identify the backend of an identified exit call.
    static const IdentifyingProperties& identityOf(const ExitCallProperties& properties,
                                                   const BackendIdentifier& identifier);
    // The table's entry, valid while the guard is held; null when there is none. Not a copy:
    // every copy of a backend's reference writes the counts all threads share. The entry a thread
    // found last is tried first, so that a thread's calls to one backend do not hash its identity
    // call after call.
    const std::shared_ptr<Backend>* find(const std::string& type, const std::string& subtype,
                                         const IdentifyingProperties& properties) const;
    // Guard held shared: true when a backend found for a call identified under the display name
    // needs changes only the exclusive hold allows.
    static bool needsChange(const Backend& backend, const std::string& displayName, bool attaching);
    // Takes the guard shared and, only to change or create, exclusively.
    BackendAssociation lookUp(const ExitCallProperties& properties, CreateAction action, bool attaching);
    // With the guard held shared: the look-up's answer when the shared guard is enough, else none,
    // with the identifier filled in for a call that does not name its backend.
    std::optional<BackendAssociation> lookUpShared(const ExitCallProperties& properties, CreateAction action,
                                                   bool attaching, BackendIdentifier& identifier);
    // Guard held exclusively from here on.
    BackendAssociation lookUpLocked(const ExitCallProperties& properties, const BackendIdentifier& identifier,
                                    CreateAction action, bool attaching);
    // A reference for an exit call to a backend the registry holds, counted on the calling
    // thread's stripe.
    static std::shared_ptr<Backend> threadReference(const std::shared_ptr<Backend>& held);
    std::shared_ptr<Backend> getBackendLocked(const ExitCallProperties& properties);
    std::shared_ptr<Backend> createBackend(CreateAction action, const ExitCallProperties& properties,
                                           const BackendIdentifier& identifier);
    std::shared_ptr<Backend> createDiscoveredBackendLocked(const IdentifyingProperties& properties,
                                                           const std::string& exitPointType,
                                                           const std::string& exitPointSubType,
                                                           const std::string& displayName, bool correlationEnabled,
                                                           bool overflow);
    std::uint32_t generateIndexId();
    // With guard_ held, shared or exclusive.
    std::size_t numDiscoveredBackendsLocked() const;
    void updateCrossAppMetricsForOutboundCalls(const Backend& backend, bool add);
    // Guard held shared, by the backend reporting its exit call.
    void reportCrossAppMetricsForOutboundCalls(std::int64_t otherAppId, const std::string& exitPointName,
                                               std::int64_t timeTakenMs, bool isError) const;
    // The same for a batch of callCount calls that each took timeMs, errorCount of them failed.
    void reportAggregatedCrossAppMetricsForOutboundCalls(std::int64_t otherAppId, const std::string& exitPointName,
                                                         std::int64_t timeMs, std::int64_t callCount,
                                                         std::int64_t errorCount) const;
    // The container of the key, or null with the DEBUG line of the format, which names the key.
    metrics::CrossAppMetrics* findCrossAppMetricsForOutboundCalls(std::int64_t otherAppId,
                                                                  const std::string& exitPointName,
                                                                  const char* missingFormat) const;

    // Declared first: backends dropped with the table may still use it. Striped: every exit
    // call of every thread reads it several times, and a shared hold of one lock would write
    // the line all threads share.
    // Guards the backends, their states and records, their metric resets and the count of the
    // table's changes: shared for look-ups and reports, exclusive for creation, state changes and
    // rule updates. No holder takes it again.
    mutable StripedSharedMutex guard_;
    Logger& logger_;
    BackendTable backends_;
    // Tells the registry apart from any other, also one made later at the same address, in the
    // entries the threads found last.
    const std::uint64_t instanceId_;
    // Grows with every insertion into and removal from the table, under the exclusive guard: an
    // entry a thread found at an earlier count may be gone.
    std::uint64_t tableChanges_ = 0;
    std::unordered_set<std::uint32_t> unregisteredBackends_;
    // Controller id -> backend: registered and not resolved; every backend given an id here.
    std::map<std::int64_t, std::weak_ptr<Backend>> registeredBackends_;
    std::map<std::int64_t, std::weak_ptr<Backend>> knownBackends_;
    const AppAgentState& state_;
    SelfResolutionManager& selfResolutionManager_;
    std::uint32_t nextIndexId_ = 0;
    const NodeProperty& maxDiscoveredBackends_;
    std::unordered_map<metrics::CrossAppMetricsKey, CrossAppMetricsForOutboundCallsInfo,
                       metrics::CrossAppMetricsKeyHasher>
        crossAppOutboundMetrics_;
    const std::unique_ptr<metrics::BackendOverflowMetricContainer> overflowMetrics_;
    // Owned by the state's overflow reporter, which lives as long as the state.
    BackendOverflowHandler& overflowHandler_;
    BackendConfigList rules_;
};

}  // namespace agent
}  // namespace vln
