/*
 * Tracks entities and backends of other accounts until the controller registers or resolves them.
 * A lookup through registerExternalMetaData returns known ids and tries to queue unknown entities;
 * updateUnRegisteredMetadata copies that queue into a request, and onMetadataRegistered moves
 * answered keys to the registered map, where the next lookup finds them. Unresolved backends are
 * queued once, copied into requests and dropped together. The mutex that guards all this is not
 * recursive, so code already holding it has to call the Locked helpers.
 */
#include "agent/backends/FederationManager.h"

#include <ostream>

#include <boost/container_hash/hash.hpp>
#include <boost/format.hpp>

#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/NodePropertiesManager.h"

namespace vln {
namespace agent {

const char* const FederationManager::FEDERATED_COMPONENT = "FEDERATED_COMPONENT";
const char* const FederationManager::FEDERATED_APPLICATION = "FEDERATED_APPLICATION";
const char* const FederationManager::FEDERATED_ACCOUNT = "FEDERATED_ACCOUNT";

namespace {

const char* const kSupportFederatedAppCorrelation = "support-federated-app-correlation";
constexpr std::uint64_t kDefaultSupportFederatedAppCorrelation = 1;
const char* const kAccountGuidKey = "acctguid";

const char* const kUsingConfig = "Using federation configuration %1%";
const char* const kFoundRegistered = "Found registered federated entity %1%";
const char* const kBlacklisted = "Ignore registration of federated entity %1% - already blacklisted";
const char* const kQueueRegistration = "Queue registration of federated entity %1%";
const char* const kScheduleRegistration = "Schedule registeration of federated entity %1% - attempt %2%";
const char* const kFederationRegistered = "Registered federated entity %1%";
const char* const kBackendResolved = "Federated backend has been resolved cidTo %1%";
const char* const kQueueResolution = "Queue resolution of federated backend %1%";
const char* const kScheduleResolution = "Schedule resolution of federated backend %1%";
const char* const kPendingMetadataFull =
    "Maximum of %1% federated entities waiting for registration reached, further ones are not registered";
const char* const kPendingBackendsFull =
    "Maximum of %1% federated backends waiting for resolution reached, further ones are not resolved";

}  // namespace

// Mixes the same three fields that operator== compares. Equal keys must hash alike, so a field may
// be hashed here only if equality compares it too. The type keeps application 12 and a component
// with id "12" of one account apart.
std::size_t FederationManager::UnregisteredMetadataKeyHasher::operator()(const UnregisteredMetadataKey& key) const {
    std::size_t seed = 0;
    boost::hash_combine(seed, key.accountKey);
    boost::hash_combine(seed, key.id);
    boost::hash_combine(seed, key.entityType);
    return seed;
}

std::size_t FederationManager::FederatedUnresolvedBackendKeyHasher::operator()(
    const FederatedUnresolvedBackendKey& key) const {
    std::size_t seed = 0;
    boost::hash_combine(seed, key.backendId);
    boost::hash_combine(seed, key.accountKey);
    boost::hash_combine(seed, key.applicationId);
    return seed;
}

std::ostream& operator<<(std::ostream& os, const FederationManager::UnregisteredMetadataKey& key) {
    return os << "acctKey=" << key.accountKey << ", id=" << key.id << ", type=" << key.entityType;
}

std::ostream& operator<<(std::ostream& os, const FederationManager::FederatedUnresolvedBackendKey& key) {
    return os << "backendId=" << key.backendId << ", acctKey=" << key.accountKey
              << ", appId=" << std::to_string(key.applicationId);
}

// Logger, state and node property are held by reference, so they have to outlive the manager.
// state.nodePropertiesManager must be set before construction, because the property is registered
// here.
FederationManager::FederationManager(const AppAgentState& state)
    : logger_(state.logger),
      state_(state),
      supportFederatedAppCorrelation_(state.nodePropertiesManager->registerNodeProperty(
          kSupportFederatedAppCorrelation, kDefaultSupportFederatedAppCorrelation, kSwitchRange)) {}

bool FederationManager::supportFederatedAppCorrelation() const { return supportFederatedAppCorrelation_.value() != 0; }

// With the switch off no account is a friend, whatever list an earlier configuration left, and the
// mutex is not touched.
bool FederationManager::isFederationFriend(const std::string& accountKey) const {
    if (!supportFederatedAppCorrelation()) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    return federationFriends_.count(accountKey) != 0;
}

void FederationManager::updateConfig(const Config& config) {
    if (!supportFederatedAppCorrelation()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The new list replaces the old one instead of adding to it. Clearing and filling under
        // one lock keeps a concurrent isFederationFriend from seeing the list empty or half
        // filled.
        federationFriends_.clear();
        federationFriends_.insert(config.federatedfriendaccountkeys().begin(),
                                  config.federatedfriendaccountkeys().end());
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << boost::format(kUsingConfig) % config.ShortDebugString();
}

void FederationManager::resetConfig() {
    if (!supportFederatedAppCorrelation()) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    federationFriends_.clear();
}

// Calling back() on an empty list would be undefined, hence the 0 for no links, which differs from
// the -1 of an entity not registered yet. The three lookups lock separately, so a registration
// that arrives between them can show in the later ids only.
FederatedEntityIds FederationManager::registerExternalMetaData(const CorrelationHeader& header) {
    const std::string& accountKey = header.getSubHeader(kAccountGuidKey);
    const std::vector<ComponentLink>& links = header.getComponentLinks();
    FederatedEntityIds ids;
    ids.componentId =
        links.empty() ? 0 : registerExternalComponentMetaData(accountKey, links.back().getFromComponent());
    ids.applicationId = registerExternalAppMetaData(accountKey, header.getAppId());
    ids.accountId = registerExternalAccountMetaData(accountKey);
    return ids;
}

std::int64_t FederationManager::registerExternalComponentMetaData(const std::string& accountKey,
                                                                  const std::string& componentId) {
    return registerExternal({accountKey, componentId, FEDERATED_COMPONENT});
}

std::int64_t FederationManager::registerExternalAppMetaData(const std::string& accountKey, std::int64_t applicationId) {
    return registerExternal({accountKey, std::to_string(applicationId), FEDERATED_APPLICATION});
}

// The account is an entity of its own, so its key fills both the account and the id field.
std::int64_t FederationManager::registerExternalAccountMetaData(const std::string& accountKey) {
    return registerExternal({accountKey, accountKey, FEDERATED_ACCOUNT});
}

// Lookup and queueing happen under one lock. With a gap between them, onMetadataRegistered could
// store the id in that gap, and the key would then be queued and requested again although it is
// registered.
std::int64_t FederationManager::registerExternal(const UnregisteredMetadataKey& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t id = metadataRegisteredIdLocked(key);
    if (id == -1) {
        scheduleMetadataForRegistrationLocked(key);
    }
    return id;
}

std::int64_t FederationManager::metadataRegisteredId(const UnregisteredMetadataKey& key) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return metadataRegisteredIdLocked(key);
}

std::int64_t FederationManager::metadataRegisteredIdLocked(const UnregisteredMetadataKey& key) const {
    const auto found = registeredMetadata_.find(key);
    if (found == registeredMetadata_.end()) {
        return -1;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kFoundRegistered) % key;
    return found->second;
}

void FederationManager::scheduleMetadataForRegistration(const UnregisteredMetadataKey& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    scheduleMetadataForRegistrationLocked(key);
}

// Does not look at registeredMetadata_; registerExternal has done so before it calls this.
// Given-up keys are turned away first, so an entity that used up its attempts does not start again
// from 0.
void FederationManager::scheduleMetadataForRegistrationLocked(const UnregisteredMetadataKey& key) {
    if (blacklistedMetadata_.count(key) != 0) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kBlacklisted) % key;
        return;
    }
    if (pendingMetadata_.count(key) != 0) {
        return;
    }
    // Tested after the duplicate check, so a key that already waits does not cause the warning.
    // With 100 keys waiting, a new one is turned away, and a later call can queue it once a place
    // is free.
    if (pendingMetadata_.size() >= kMaxPendingMetadata) {
        if (!pendingMetadataFullLogged_) {
            pendingMetadataFullLogged_ = true;
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
                << boost::format(kPendingMetadataFull) % kMaxPendingMetadata;
        }
        return;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kQueueRegistration) % key;
    // The value counts the requests that have carried the key, none so far.
    pendingMetadata_.emplace(key, 0);
}

void FederationManager::updateUnRegisteredMetadata(MetadataKeyMessages& keys) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pendingMetadata_.begin(); it != pendingMetadata_.end();) {
        // The count is checked before the key is added: the first call sends it and sets 1, the
        // 100th sends it and sets 100, and the 101st finds 100 and drops it instead.
        if (it->second >= kMaxRegistrationAttempts) {
            if (blacklistedMetadata_.size() < kMaxBlacklistedMetadata) {
                // Copied before the erase below, which destroys the key. The erase returns the
                // next element, so the loop must not advance again on this path.
                blacklistedMetadata_.insert(it->first);
            }
            it = pendingMetadata_.erase(it);
            continue;
        }
        auto* message = keys.Add();
        message->set_accountkey(it->first.accountKey);
        message->set_id(it->first.id);
        message->set_entitytype(it->first.entityType);
        ++it->second;
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kScheduleRegistration) % it->first % it->second;
        ++it;
    }
}

void FederationManager::onMetadataRegistered(const RegisteredMetadataMessages& registered) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : registered) {
        const auto& message = entry.unregisteredmetadatakey();
        const UnregisteredMetadataKey key{message.accountkey(), message.id(), message.entitytype()};
        // The reply's three fields must match the queued key exactly, or the entity stays pending.
        // Erasing an absent key does nothing, so a late reply for a given-up entity still
        // registers it, and registerExternal finds that id before the given-up keys are consulted.
        pendingMetadata_.erase(key);
        // emplace leaves an existing entry alone: when a key is reported twice, the first id
        // stays.
        registeredMetadata_.emplace(key, entry.registeredid());
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kFederationRegistered) % key;
    }
}

bool FederationManager::hasUnRegisteredMetadatas() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !pendingMetadata_.empty();
}

// Needs no lock, as it reads only the header and the agent's identity, which must be set. For an
// agent of account "a1" and application 7, the last link has to be federated with exactly these
// two; a match on an earlier link does not count.
bool FederationManager::isFederatedBackendResolved(const CorrelationHeader& header) const {
    const std::vector<ComponentLink>& links = header.getComponentLinks();
    if (links.empty()) {
        return false;
    }
    const ComponentLink& last = links.back();
    const AgentIdentity& identity = *state_.agentIdentity;
    if (!last.getIsFederated() || last.getFederatedAccountGuid() != identity.accountGUID.text() ||
        last.getFederatedAppId() != identity.applicationId) {
        return false;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kBackendResolved) % last.getToComponent();
    return true;
}

void FederationManager::scheduleFederatedBackendForResolution(const CorrelationHeader& header) {
    FederatedUnresolvedBackendKey key{header.getSelfResolutionBackendId(), header.getSubHeader(kAccountGuidKey),
                                      header.getAppId()};
    const std::lock_guard<std::mutex> lock(mutex_);
    if (pendingBackends_.count(key) != 0) {
        return;
    }
    if (pendingBackends_.size() >= kMaxPendingBackends) {
        if (!pendingBackendsFullLogged_) {
            pendingBackendsFullLogged_ = true;
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
                << boost::format(kPendingBackendsFull) % kMaxPendingBackends;
        }
        return;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kQueueResolution) % key;
    // The move may empty the key's string, so it has to come after the log line that prints it.
    pendingBackends_.insert(std::move(key));
}

// Backends stay queued after being copied and carry no attempt count, so each call repeats them
// until onFederatedUnresolvedBackendsResolved empties the set.
void FederationManager::updateFederatedUnresolvedBackends(BackendKeyMessages& keys) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const FederatedUnresolvedBackendKey& key : pendingBackends_) {
        auto* message = keys.Add();
        message->set_unresolvedbackendid(key.backendId);
        message->set_upstreamacctguid(key.accountKey);
        message->set_upstreamappid(std::to_string(key.applicationId));
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kScheduleResolution) % key;
    }
}

bool FederationManager::hasFederatedUnresolvedBackends() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !pendingBackends_.empty();
}

void FederationManager::onFederatedUnresolvedBackendsResolved() {
    const std::lock_guard<std::mutex> lock(mutex_);
    pendingBackends_.clear();
}

}  // namespace agent
}  // namespace vln
