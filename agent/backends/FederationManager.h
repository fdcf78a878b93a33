#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <google/protobuf/repeated_field.h>

#include "DTOProtocolBuffers.pb.h"

namespace vln {
namespace agent {

class AppAgentState;
class CorrelationHeader;
class Logger;
class NodeProperty;

// The controller's ids of an upstream tier of another account: its component, application
// and account as federated entities of this account; -1 while one is not registered.
struct FederatedEntityIds {
    std::int64_t componentId = -1;
    std::int64_t applicationId = -1;
    std::int64_t accountId = -1;
};

// Correlation with transactions of other accounts ("federation"): which accounts are friends,
// which upstream entities the controller registered (and with which id), which wait for
// registration (carried by at most 100 requests, then given up for the state's life), and
// which federated backends wait for resolution. The node property
// "support-federated-app-correlation" (0 off) switches all of it.
//
// The entities and backends come from callers' headers, so each collection they fill is
// bounded: beyond a bound nothing new is queued (a WARN line says so once) and a given-up
// entity is forgotten rather than remembered, so it may be queued again later, still within
// the bound and again for at most 100 requests.
//
// Transaction starts ask and schedule while the agent lock is held only shared, from several
// threads at once; one mutex covers every collection.
class FederationManager {
public:
    using ExternalMetaData = FederatedEntityIds;

    static const char* const FEDERATED_COMPONENT;
    static const char* const FEDERATED_APPLICATION;
    static const char* const FEDERATED_ACCOUNT;

    // A registration request carries a pending entity at most this many times.
    static constexpr std::uint32_t kMaxRegistrationAttempts = 100;
    // At most this many entities wait for registration, and as many backends for resolution.
    static constexpr std::size_t kMaxPendingMetadata = 100;
    static constexpr std::size_t kMaxPendingBackends = 100;
    // At most this many given-up entities are remembered.
    static constexpr std::size_t kMaxBlacklistedMetadata = 1000;

    struct UnregisteredMetadataKey {
        std::string accountKey;
        std::string id;
        std::string entityType;

        bool operator==(const UnregisteredMetadataKey& other) const {
            return accountKey == other.accountKey && id == other.id && entityType == other.entityType;
        }
    };
    struct UnregisteredMetadataKeyHasher {
        std::size_t operator()(const UnregisteredMetadataKey& key) const;
    };

    struct FederatedUnresolvedBackendKey {
        std::int64_t backendId = 0;
        std::string accountKey;
        std::int64_t applicationId = 0;

        bool operator==(const FederatedUnresolvedBackendKey& other) const {
            return backendId == other.backendId && accountKey == other.accountKey &&
                   applicationId == other.applicationId;
        }
    };
    struct FederatedUnresolvedBackendKeyHasher {
        std::size_t operator()(const FederatedUnresolvedBackendKey& key) const;
    };

    using Config = com::orrisant::ee::dto::pb::FederationFriendsConfig;
    using MetadataKeyMessages = google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::UnregisteredMetadataKey>;
    using RegisteredMetadataMessages =
        google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::RegisteredMetadata>;
    using BackendKeyMessages =
        google::protobuf::RepeatedPtrField<com::orrisant::ee::dto::pb::FederatedUnresolvedBackendKey>;

    // Registers the node property with the state's node properties.
    explicit FederationManager(const AppAgentState& state);
    FederationManager(const FederationManager&) = delete;
    FederationManager& operator=(const FederationManager&) = delete;

    bool supportFederatedAppCorrelation() const;
    bool isFederationFriend(const std::string& accountKey) const;
    void updateConfig(const Config& config);
    void resetConfig();

    // The registered ids of the header's upstream component (0 without component links),
    // application and account; schedules the ones not registered yet.
    FederatedEntityIds registerExternalMetaData(const CorrelationHeader& header);
    std::int64_t registerExternalComponentMetaData(const std::string& accountKey, const std::string& componentId);
    std::int64_t registerExternalAppMetaData(const std::string& accountKey, std::int64_t applicationId);
    std::int64_t registerExternalAccountMetaData(const std::string& accountKey);
    // -1 when not registered.
    std::int64_t metadataRegisteredId(const UnregisteredMetadataKey& key) const;
    void scheduleMetadataForRegistration(const UnregisteredMetadataKey& key);

    // Fills an objects registration request; counts an attempt for each pending entity.
    void updateUnRegisteredMetadata(MetadataKeyMessages& keys);
    void onMetadataRegistered(const RegisteredMetadataMessages& registered);
    bool hasUnRegisteredMetadatas() const;

    // The header's last hop was resolved to this application of this account.
    bool isFederatedBackendResolved(const CorrelationHeader& header) const;
    void scheduleFederatedBackendForResolution(const CorrelationHeader& header);
    void updateFederatedUnresolvedBackends(BackendKeyMessages& keys);
    bool hasFederatedUnresolvedBackends() const;
    void onFederatedUnresolvedBackendsResolved();

private:
    std::int64_t registerExternal(const UnregisteredMetadataKey& key);
    // The functions named ...Locked run with mutex_ held.
    std::int64_t metadataRegisteredIdLocked(const UnregisteredMetadataKey& key) const;
    void scheduleMetadataForRegistrationLocked(const UnregisteredMetadataKey& key);

    Logger& logger_;
    const AppAgentState& state_;
    const NodeProperty& supportFederatedAppCorrelation_;
    // Guards the federation friends, the pending, registered and given-up federated entities and
    // the pending federated backends; a leaf.
    mutable std::mutex mutex_;
    std::unordered_set<std::string> federationFriends_;
    std::unordered_map<UnregisteredMetadataKey, std::uint32_t, UnregisteredMetadataKeyHasher> pendingMetadata_;
    std::unordered_map<UnregisteredMetadataKey, std::int64_t, UnregisteredMetadataKeyHasher> registeredMetadata_;
    std::unordered_set<UnregisteredMetadataKey, UnregisteredMetadataKeyHasher> blacklistedMetadata_;
    std::unordered_set<FederatedUnresolvedBackendKey, FederatedUnresolvedBackendKeyHasher> pendingBackends_;
    // Whether each bound's WARN line has been written.
    bool pendingMetadataFullLogged_ = false;
    bool pendingBackendsFullLogged_ = false;
};

std::ostream& operator<<(std::ostream& os, const FederationManager::UnregisteredMetadataKey& key);
std::ostream& operator<<(std::ostream& os, const FederationManager::FederatedUnresolvedBackendKey& key);

}  // namespace agent
}  // namespace vln
