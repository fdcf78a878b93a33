#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <google/protobuf/repeated_field.h>

namespace vln {
namespace agent {

class Logger;

// The backend ids that calling tiers wrote into their correlation headers and that this tier
// reports to the controller as resolved to itself. An id stays queued, and goes with every
// objects registration request, until the controller confirms the backend resolved.
//
// The ids come from outside: a caller may name backends the controller never heard of. The
// queue is therefore bounded, and an id that as many requests have carried without a
// confirmation is given up and not queued again, so that neither the requests nor the
// configuration poll's request for the whole resolution map go on for ever.
//
// Transaction starts queue ids while the agent lock is held only shared, from several
// threads at once; the mutex covers the sets.
class SelfResolutionManager {
public:
    // At most this many ids wait for a confirmation at once.
    static constexpr std::size_t kMaxQueuedBackendIds = 100;
    // An id is carried by at most this many registration requests.
    static constexpr std::uint32_t kMaxAttempts = 100;
    // At most this many given-up ids are remembered; beyond it a given-up id may be queued
    // again, still within the queue's bound.
    static constexpr std::size_t kMaxAbandonedBackendIds = 1000;

    explicit SelfResolutionManager(Logger& logger);
    SelfResolutionManager(const SelfResolutionManager&) = delete;
    SelfResolutionManager& operator=(const SelfResolutionManager&) = delete;

    // A backend id of an incoming header that this tier resolves to itself.
    void addIncomingBackendId(std::int64_t backendId);
    // Appends every queued id to a registration request's ids to resolve.
    void updateSelfResolvedBackends(google::protobuf::RepeatedField<std::int64_t>& backendIds);
    // The controller reported the backend resolved.
    void setBackendResolvedByController(std::int64_t backendId);

    // An objects registration request is needed for the queued ids.
    bool hasQueuedBackendIds() const;
    // Some id was sent and is not confirmed: the configuration poll asks for the whole map.
    bool hasSentBackendIds() const;

private:
    Logger& logger_;
    // Guards the backend ids queued for self-resolution with their attempts, the sent and the
    // given up; a leaf.
    mutable std::mutex mutex_;
    // Queued id -> the number of registration requests that carried it.
    std::unordered_map<std::int64_t, std::uint32_t> queuedBackendIds_;
    std::unordered_set<std::int64_t> sentBackendIds_;
    std::unordered_set<std::int64_t> abandonedBackendIds_;
};

}  // namespace agent
}  // namespace vln
