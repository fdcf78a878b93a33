/*
 * Tracks each backend id from its arrival in an incoming header until the controller confirms it
 * or the attempts run out. A new id is queued with a count of zero; the first registration request
 * that takes it also puts it among the sent ids, while it stays queued for the next request.
 * Confirmation removes it from both sets, and giving up moves it to the abandoned ones. One mutex
 * covers each of these moves, so no thread sees an id halfway.
 */
#include "agent/backends/SelfResolutionManager.h"

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {

const char* const kQueued = "adding backend id %1% to self-resolution queue";
const char* const kQueueFull = "Self-resolution queue holds %1% backend ids; backend id %2% is not queued";
const char* const kWillBeSent = "Self-resolved backend %1% will be sent to controller";
const char* const kGivenUp = "Self-resolved backend %1% was sent %2% times without confirmation; giving up on it";
const char* const kConfirmed = "Backend %1% marked as resolved by controller";
const char* const kNeverSent = "Backend %1% marked as resolved by controller, but was never sent for resolution";

}  // namespace

SelfResolutionManager::SelfResolutionManager(Logger& logger) : logger_(logger) {}

void SelfResolutionManager::addIncomingBackendId(std::int64_t backendId) {
    if (backendId == 0) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // Tested before the bound, so a repeated id keeps its attempt count and is not logged as
    // refused when the queue is full.
    if (sentBackendIds_.count(backendId) != 0 || queuedBackendIds_.count(backendId) != 0 ||
        abandonedBackendIds_.count(backendId) != 0) {
        return;
    }
    if (queuedBackendIds_.size() >= kMaxQueuedBackendIds) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kQueueFull) % queuedBackendIds_.size() % backendId;
        return;
    }
    queuedBackendIds_.emplace(backendId, 0);
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kQueued) % backendId;
}

void SelfResolutionManager::updateSelfResolvedBackends(google::protobuf::RepeatedField<std::int64_t>& backendIds) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queuedBackendIds_.begin(); it != queuedBackendIds_.end();) {
        const std::int64_t backendId = it->first;
        // The count is tested before it is raised: the 100th request takes it from 99 to 100 and
        // still carries the id, and the next call drops it without appending it.
        if (it->second >= kMaxAttempts) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kGivenUp) % backendId % it->second;
            sentBackendIds_.erase(backendId);
            if (abandonedBackendIds_.size() < kMaxAbandonedBackendIds) {
                abandonedBackendIds_.insert(backendId);
            }
            it = queuedBackendIds_.erase(it);
            continue;
        }
        ++it->second;
        backendIds.Add(backendId);
        sentBackendIds_.insert(backendId);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kWillBeSent) % backendId;
        ++it;
    }
}

void SelfResolutionManager::setBackendResolvedByController(std::int64_t backendId) {
    if (backendId == 0) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // An id still waiting for its first request stays queued here, and an abandoned one stays
    // abandoned, since giving up erased it from the sent ids.
    if (sentBackendIds_.count(backendId) == 0) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kNeverSent) % backendId;
        return;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kConfirmed) % backendId;
    sentBackendIds_.erase(backendId);
    queuedBackendIds_.erase(backendId);
}

bool SelfResolutionManager::hasQueuedBackendIds() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !queuedBackendIds_.empty();
}

bool SelfResolutionManager::hasSentBackendIds() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !sentBackendIds_.empty();
}

}  // namespace agent
}  // namespace vln
