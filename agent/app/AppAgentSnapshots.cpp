/*
 * Sends the controller the queued transaction and process snapshots in one request, at most one at
 * a time. The upload gate and the request slot are checked first, then the manager flushes its
 * queue and the counts decide whether a request is worth making. The request is given the state
 * itself, not a list of snapshots.
 */
#include <memory>

#include "agent/app/AppAgent.h"
#include "agent/core/AppAgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/RequestSlot.h"
#include "agent/http/SlotSending.h"
#include "agent/http/SnapshotDataRequest.h"
#include "agent/snapshots/SnapshotManager.h"

namespace vln {
namespace agent {

namespace {

const char* const kSnapshotSubject = "snapshot data";
const char* const kSnapshotsNotEnabled = "Attempting to send snapshots without an initial config update";
const char* const kSnapshotsPending = "Skipping snapshot data request as a previous request is still pending";
const char* const kNoSnapshots = "Skipping snapshot data request as no new snapshots were created";
const char* const kSchedulingSnapshots = "Scheduling new snapshot data request";

}  // namespace

void AppAgent::processAndSendSnapshots(AgentLockExclusive) const {
    const std::shared_ptr<AppAgentState> state = appAgentState();
    if (!mayUpload(*state, kSnapshotSubject, kSnapshotsNotEnabled)) {
        return;
    }
    http::RequestSlot& slot = state->appAgentSession().snapshotDataSlot;
    if (slot.inFlight()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kSnapshotsPending;
        return;
    }
    SnapshotManager& snapshots = *state->snapshotManager;
    // The flush has to come before the counts, which are read from its result. Either kind is
    // enough to send: 0 transaction snapshots and 1 process snapshot still make a request.
    snapshots.flushQueuedSnapshots();
    if (snapshots.queuedSnapshotCount() == 0 && snapshots.queuedProcessSnapshotCount() == 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kNoSnapshots;
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kSchedulingSnapshots;
    http::sendInSlot(slot, std::make_shared<http::SnapshotDataRequest>(appAgentDelegate(), state), httpDelegate());
}

}  // namespace agent
}  // namespace vln
