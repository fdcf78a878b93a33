/*
 * Applies the controller's answers to the backend table and gathers what the agent sends back:
 * records to register and ids still unresolved. An answer's record is matched to a backend by exit
 * point type, subtype and properties, and the backend is created if the table has none; its id
 * then keys the maps of registered and known backends. A backend normally moves from waiting for
 * registration to registered to resolved, and each step moves it between those collections. The
 * public methods take the guard, and the private handlers they call rely on that hold and must not
 * take it again.
 */
#include <mutex>
#include <utility>

#include <boost/format.hpp>

#include "AppAgentConfigRequest.pb.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/SelfResolutionManager.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

using Record = Backend::Record;

// The log lines feed these to boost::format, which by default throws when the number of arguments
// differs from the placeholders. Changing the placeholders of a text therefore means changing its
// log line too; kAttemptingDelete, for example, needs four arguments.
const char* const kScheduling = "scheduling backend: %1% for registration";
const char* const kNoResolutionInfo = "Backend %1% has no resolution info";
const char* const kResolved = "resolved backend: %1%";
const char* const kBackendRegistered = "registered backend: %1%";
const char* const kUnregistered = "unregistered backend: %1%";
const char* const kInvalidated = "invalidated backend: %1%";
const char* const kResolvedWithoutInfo = "Resolved backend %1% has no resolution info (%2% of this answer have none)";
const char* const kReleased = "Memory for registered but unresolved backend, with id %1%, is already released.";
const char* const kNotMapped = "Backend with id %1% was not mapped to any tier. Could be that it was deleted";
const char* const kReresolution = "Backend re-resolution: %1%";
const char* const kReresolvedDueTo = "Backend %1% is re-resolved due to %2%";
const char* const kNotYetResolved = "Backend %1% is not yet resolved by controller";
const char* const kFederatedResolved = "resolved federated backend: %1%";
const char* const kFederatedNotYetResolved = "federated backend %1%/%2% is not yet resolved by controller";
const char* const kLookingUp = "Looking up backend with id %1% for deletion";
const char* const kRegisteredMissing = "Registered backend for deletion with ID %1% is missing";
const char* const kKnownMissing = "Known backend for deletion with ID %1% is missing";
const char* const kAttemptingDelete = "Attempting to delete backend with ID %1% of type %2%/%3% with properties %4%";
const char* const kDeleted = "Deleted backend with id %1%";
const char* const kRetrievedNotFound = "Could not find retrieved backend to delete with id %1%";
const char* const kNothingToDelete = "Could not find backend to delete with id %1%, perhaps was already deleted";
const char* const kKnownReleased = "Memory for known backend, with id %1%, is already released.";

// The controller's id of a backend travels as the id of the record's parent; 0 stands for a record
// that carries none.
std::int64_t recordId(const Record& record) { return record.has_parent() ? record.parent().id() : 0; }

// One nonzero field is enough: application 0 with component 12 names a destination, while 0 in
// both means the controller has not resolved the backend.
bool namesDestination(const Record& record) {
    return record.destinationapplicationid() != 0 || record.applicationcomponentid() != 0;
}

}  // namespace

// Only reads the registry, so the shared guard is enough. The waiting ids stay in the set, and
// calling this twice before an answer appends the same backends twice.
void BackendRegistry::registerBackends(Records& backendsToRegister) {
    const StripedSharedLock lock(guard_);
    if (!canRegisterBackends()) {
        return;
    }
    const auto& index = backends_.get<Id>();
    for (const std::uint32_t indexId : unregisteredBackends_) {
        const auto found = index.find(indexId);
        // An id whose backend has left the table is skipped, since the end iterator must not be
        // dereferenced below.
        if (found == index.end()) {
            continue;
        }
        // Add returns an element the repeated field owns, so the record is copied into it and the
        // backend keeps its own.
        Record* copy = backendsToRegister.Add();
        *copy = (*found)->namedRecord();
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kScheduling) % copy->ShortDebugString();
    }
}

void BackendRegistry::onBackendsRegistered(const Records& resolved, const Records& registered,
                                           const Records& unregistered, const Records& invalid) {
    // One exclusive hold spans all four lists, so other threads see the whole answer or nothing of
    // it. The order matters when an identity appears twice: one listed as both resolved and
    // invalid ends up removed, because the invalid list runs last.
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    foreachBackend(resolved, [this](std::unique_ptr<Record> record) { onBackendResolved(std::move(record)); });
    foreachBackend(registered, [this](std::unique_ptr<Record> record) { onBackendRegistered(std::move(record)); });
    foreachBackend(unregistered, [this](std::unique_ptr<Record> record) { onBackendUnregistered(std::move(record)); });
    foreachBackend(invalid, [this](std::unique_ptr<Record> record) { onBackendInvalid(std::move(record)); });
}

// Being a template defined in a source file, it can be instantiated only here; a call from another
// source file would need the definition moved to the header.
template <typename Handler>
void BackendRegistry::foreachBackend(const Records& records, Handler handler) {
    for (const Record& record : records) {
        // The handlers look a backend up by its resolution info. Without it they would search for,
        // and create, a backend with no type and no properties.
        if (!record.has_resolutioninfo()) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kNoResolutionInfo) % record.displayname();
            continue;
        }
        // Each handler gets a copy of its own, because the backend takes over the record while the
        // answer's list is const.
        handler(std::make_unique<Record>(record));
    }
}

// Matches on the identity in the resolution info alone, not on the record's id or display name. A
// missing backend is created outside the discovery limit, since the controller already knows it,
// with correlation on and not as an overflow backend.
std::shared_ptr<Backend> BackendRegistry::getOrCreateIdentifiedBackend(const Record& record) {
    const auto& identity = record.resolutioninfo();
    IdentifyingProperties properties;
    for (const auto& pair : identity.properties()) {
        properties.addProperty(pair.name(), pair.value());
    }
    if (const std::shared_ptr<Backend>* found =
            find(identity.exitpointtype(), identity.exitpointsubtype(), properties)) {
        // Returns a counted copy, not the table's entry: callers such as removeBackend erase that
        // entry and still need the backend afterwards.
        return *found;
    }
    return createDiscoveredBackendLocked(properties, identity.exitpointtype(), identity.exitpointsubtype(),
                                         record.displayname(), true, false);
}

// The common end of the paths that resolve a backend from a full record. The backend's old id is
// used to leave the registered map first, because the state update may give it the record's id.
void BackendRegistry::resolveBackend(const std::shared_ptr<Backend>& backend, std::unique_ptr<Record> record) {
    unregisteredBackends_.erase(backend->indexId());
    const bool wasRegistered = registeredBackends_.erase(backend->backendId()) > 0;
    // RESOLVED_NOT_CALLED needs all three conditions: not registered before, no associated
    // business transactions, and the configuration holding resolved backends until called. A
    // backend just created from the record, with that setting on, gets it; had its id been in the
    // registered map, it would be RESOLVED.
    const Backend::BackendState state = wasRegistered || backend->hasAssociatedBusinessTransactions() ||
                                                !state_.appAgentConfig.holdResolvedBackendsUntilCalled
                                            ? Backend::RESOLVED
                                            : Backend::RESOLVED_NOT_CALLED;
    // Read before the move below, which leaves the record pointer null.
    const std::int64_t id = recordId(*record);
    backend->onStateUpdate(std::move(record), state);
    knownBackends_.emplace(id, backend);
    updateCrossAppMetricsForOutboundCalls(*backend, true);
}

// The record's own id is the one confirmed: a backend this agent had not registered yet has
// no id before the record, and a self-resolved id would otherwise never be confirmed.
void BackendRegistry::onBackendResolved(std::unique_ptr<Record> record) {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kResolved) % record->ShortDebugString();
    const std::shared_ptr<Backend> backend = getOrCreateIdentifiedBackend(*record);
    selfResolutionManager_.setBackendResolvedByController(recordId(*record));
    resolveBackend(backend, std::move(record));
}

void BackendRegistry::onBackendRegistered(std::unique_ptr<Record> record) {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kBackendRegistered) % record->ShortDebugString();
    // A registration that already names its destination is handled as a resolution, so that the
    // backend does not enter the registered map and get asked about in the next configuration
    // poll.
    if (namesDestination(*record)) {
        onBackendResolved(std::move(record));
        return;
    }
    const std::shared_ptr<Backend> backend = getOrCreateIdentifiedBackend(*record);
    const std::int64_t id = recordId(*record);
    backend->onStateUpdate(std::move(record), Backend::REGISTERED);
    // Membership in this map is what makes getUnresolvedBackends report the id. Leaving the
    // waiting set below keeps registerBackends from sending the backend again.
    registeredBackends_.emplace(id, backend);
    unregisteredBackends_.erase(backend->indexId());
    knownBackends_.emplace(id, backend);
}

// DISCOVERED is only the state left on the object for exit calls that still hold it; the backend
// itself leaves the table.
void BackendRegistry::onBackendUnregistered(std::unique_ptr<Record> record) {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kUnregistered) % record->ShortDebugString();
    removeBackend(std::move(record), Backend::DISCOVERED);
}

void BackendRegistry::onBackendInvalid(std::unique_ptr<Record> record) {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kInvalidated) % record->ShortDebugString();
    removeBackend(std::move(record), Backend::INVALID);
}

// Exit calls that hold the backend go on using it; the next exit call of the same identity
// finds none and discovers it anew.
void BackendRegistry::removeBackend(std::unique_ptr<Record> record, Backend::BackendState state) {
    // For an identity the table lacks, this creates a backend and the lines below remove it again
    // within the same hold, so nothing of it stays in the table.
    const std::shared_ptr<Backend> backend = getOrCreateIdentifiedBackend(*record);
    // Uncounted before the state update replaces the record, while the backend still has the
    // destination it was counted under.
    updateCrossAppMetricsForOutboundCalls(*backend, false);
    backend->onStateUpdate(std::move(record), state);
    registeredBackends_.erase(backend->backendId());
    unregisteredBackends_.erase(backend->indexId());
    knownBackends_.erase(backend->backendId());
    backends_.get<Id>().erase(backend->indexId());
    // Threads remember the table entry they found last and trust it only while this count is
    // unchanged. Without the increment a thread could go on using the entry just erased.
    ++tableChanges_;
}

// Takes the guard exclusively although it mostly reads, because it also drops the entries of
// released backends from both id maps.
std::vector<std::int64_t> BackendRegistry::getUnresolvedBackends() {
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    std::vector<std::int64_t> ids;
    for (auto it = registeredBackends_.begin(); it != registeredBackends_.end();) {
        if (!it->second.expired()) {
            ids.push_back(it->first);
            ++it;
            continue;
        }
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kReleased) % it->first;
        knownBackends_.erase(it->first);
        // erase returns the next element, so the iterator is advanced by hand only in the branch
        // that keeps the entry.
        it = registeredBackends_.erase(it);
    }
    return ids;
}

// Rebuilds a record from each entry's id and identity and registers it like one from a
// registration answer. No destination is set on it, so the backend ends up REGISTERED and is
// polled for.
void BackendRegistry::onRegisteredButUnresolvedBackendConfig(const ResolvedBackendInfos& backends) {
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    // One line for all of them: an answer may carry thousands of ids the agent never asked about.
    std::size_t withoutInfo = 0;
    std::int64_t firstWithoutInfo = 0;
    for (const auto& info : backends) {
        if (!info.has_noderesolutioninfo()) {
            // The old count is compared, so only the first id is kept. Ids 7, 9 and 12 without
            // info give one warning that names 7 and counts 3.
            if (withoutInfo++ == 0) {
                firstWithoutInfo = info.backendid();
            }
            continue;
        }
        auto record = std::make_unique<Record>();
        record->mutable_parent()->set_id(info.backendid());
        const auto& from = info.noderesolutioninfo();
        auto* identity = record->mutable_resolutioninfo();
        identity->set_exitpointtype(from.exitpointtype());
        identity->set_exitpointsubtype(from.exitpointsubtype());
        *identity->mutable_properties() = from.properties();
        onBackendRegistered(std::move(record));
    }
    if (withoutInfo > 0) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kResolvedWithoutInfo) % firstWithoutInfo % withoutInfo;
    }
}

// A component id below 0 names no tier: the backend stays registered and is asked about
// again, instead of becoming resolved to a destination no header or metric can name.
void BackendRegistry::updateUnresolvedBackends(const std::map<std::int64_t, std::int64_t>& componentIds) {
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    for (const auto& [backendId, componentId] : componentIds) {
        // With the answer 5 to 0, 6 to -1 and 7 to 42, backend 5 is skipped silently, 6 is logged,
        // and both stay registered; only 7 is resolved, to component 42.
        if (componentId == 0) {
            continue;
        }
        if (componentId < 0) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kNotMapped) % backendId;
            continue;
        }
        const auto found = registeredBackends_.find(backendId);
        // Only ids still waiting for a resolution are updated; one that has left the map is
        // ignored.
        if (found == registeredBackends_.end()) {
            continue;
        }
        if (const std::shared_ptr<Backend> backend = found->second.lock()) {
            // RESOLVED needs no further test here: the backend comes from the registered map,
            // which in resolveBackend also decides for RESOLVED.
            backend->onStateUpdate(componentId, Backend::RESOLVED);
            updateCrossAppMetricsForOutboundCalls(*backend, true);
        } else {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kReleased) % backendId;
        }
        // Reached for a live backend and a released one alike, since neither has to be polled for
        // again.
        registeredBackends_.erase(found);
    }
}

void BackendRegistry::updateUnresolvedBackends(const Records& records) {
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    for (const Record& incoming : records) {
        auto record = std::make_unique<Record>(incoming);
        // A record without a destination is either still open or marked as not to be resolved;
        // handleReresolution tells the two apart.
        if (!namesDestination(*record)) {
            handleReresolution(std::move(record));
            continue;
        }
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kResolved) % record->ShortDebugString();
        // Only a record with a parent carries an id to confirm.
        if (record->has_parent()) {
            selfResolutionManager_.setBackendResolvedByController(record->parent().id());
        }
        const std::shared_ptr<Backend> backend = getOrCreateIdentifiedBackend(*record);
        resolveBackend(backend, std::move(record));
    }
}

// Without the do-not-resolve flag the record changes nothing and the backend keeps waiting. With
// it the backend becomes RERESOLVED and leaves both the registered map and the waiting set, so it
// is neither polled for nor sent for registration.
void BackendRegistry::handleReresolution(std::unique_ptr<Record> record) {
    if (!record->resolutioninfo().donotresolve()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kNotYetResolved) % record->ShortDebugString();
        return;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kReresolution) % record->ShortDebugString();
    const std::shared_ptr<Backend> backend = getOrCreateIdentifiedBackend(*record);
    // Logged before the state update, because the reason is read from the record that is moved
    // away below.
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kReresolvedDueTo) % backend->displayName() % record->resolutioninfo().donotresolvereason();
    const std::int64_t id = recordId(*record);
    backend->onStateUpdate(std::move(record), Backend::RERESOLVED);
    registeredBackends_.erase(id);
    unregisteredBackends_.erase(backend->indexId());
    knownBackends_.emplace(id, backend);
    selfResolutionManager_.setBackendResolvedByController(id);
}

void BackendRegistry::updateFederatedResolvedBackends(const FederatedResolutions& resolutions) {
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    for (const auto& entry : resolutions) {
        // Both halves are needed: the call info identifies the backend and the resolution names
        // its destination.
        if (!entry.has_unresolvedbackendcallinfo() || !entry.has_federatedbackendresolution()) {
            continue;
        }
        const Record& info = entry.unresolvedbackendcallinfo();
        // An empty application id means the controller has no answer yet, so the backend is left
        // as it is and keeps its place in the collections.
        if (entry.federatedbackendresolution().appid().empty()) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kFederatedNotYetResolved) %
                                                                    info.resolutioninfo().exitpointtype() %
                                                                    info.resolutioninfo().exitpointsubtype();
            continue;
        }
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kFederatedResolved) % entry.ShortDebugString();
        const std::shared_ptr<Backend> backend = getOrCreateIdentifiedBackend(info);
        // Erased under the id the backend holds now, before the state update below can replace it.
        registeredBackends_.erase(backend->backendId());
        unregisteredBackends_.erase(backend->indexId());
        backend->onStateUpdate(std::make_unique<Record>(info),
                               std::make_unique<Backend::FederatedResolution>(entry.federatedbackendresolution()),
                               Backend::FEDERATED_RESOLVED);
    }
}

// Each id is looked up in both maps and leaves both, even when its backend is already released.
// Unlike removeBackend, this does not change the backend's state; it only takes it out of the
// table.
void BackendRegistry::deleteBackends(const google::protobuf::RepeatedField<std::int64_t>& ids) {
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    for (const std::int64_t id : ids) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kLookingUp) % id;
        std::shared_ptr<Backend> backend;
        const auto registered = registeredBackends_.find(id);
        if (registered != registeredBackends_.end()) {
            backend = registered->second.lock();
            if (!backend) {
                VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kRegisteredMissing) % id;
            }
            registeredBackends_.erase(registered);
        }
        const auto known = knownBackends_.find(id);
        if (known != knownBackends_.end()) {
            // A live backend from the known map replaces the one found above, and its outbound
            // cross-application count is taken back before it goes.
            if (std::shared_ptr<Backend> alive = known->second.lock()) {
                updateCrossAppMetricsForOutboundCalls(*alive, false);
                backend = std::move(alive);
            } else {
                VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kKnownMissing) % id;
            }
            knownBackends_.erase(known);
        }
        if (!backend) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kNothingToDelete) % id;
            continue;
        }
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kAttemptingDelete) % id %
                                                                backend->exitPointType() % backend->exitPointSubType() %
                                                                backend->properties();
        // Only this very backend goes: another one of the same identity, discovered after
        // this one left the table, is not the one the controller deleted.
        const std::shared_ptr<Backend>* indexed =
            find(backend->exitPointType(), backend->exitPointSubType(), backend->properties());
        // Compares the pointers, not the identities, because the lookup by identity can return a
        // successor with equal type, subtype and properties.
        if (indexed == nullptr || *indexed != backend) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kRetrievedNotFound) % id;
            continue;
        }
        backends_.get<Id>().erase(backend->indexId());
        // Marks the entries threads remember as outdated, as every removal from the table must.
        ++tableChanges_;
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << boost::format(kDeleted) % id;
    }
}

// The exclusive guard is needed because a look-up that meets a released backend also erases its id
// from both maps. The returned reference keeps a live backend alive after the guard is let go.
std::shared_ptr<Backend> BackendRegistry::getRegisteredBackend(std::int64_t id) {
    const std::lock_guard<StripedSharedMutex> lock(guard_);
    const auto known = knownBackends_.find(id);
    if (known == knownBackends_.end()) {
        return nullptr;
    }
    if (std::shared_ptr<Backend> backend = known->second.lock()) {
        return backend;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kKnownReleased) % id;
    knownBackends_.erase(known);
    registeredBackends_.erase(id);
    return nullptr;
}

}  // namespace agent
}  // namespace vln
