/*
 * Builds the snapshot upload from the agent state and ends it by freeing the session's slot. The
 * constructor fills the whole body, so the request is complete before it is sent, and each handler
 * relies on RequestReset to empty the slot as it returns.
 */
#include "agent/http/SnapshotDataRequest.h"

#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestSlot.h"
#include "agent/snapshots/SnapshotManager.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const std::string kSnapshotDataName = kSnapshotDataKind.name;
}

SnapshotDataRequest::SnapshotDataRequest(const AgentDelegate& agentDelegate,
                                         const std::shared_ptr<AppAgentState>& state)
    : BaseProtobufRequest(agentDelegate, state, kSnapshotDataKind.method,
                          kSnapshotDataKind.path(state->session->instanceId)) {
    request.set_accountkey(state->session->accountKey);
    request.set_nodeid(state->agentIdentity->nodeId);
    request.set_skewadjustedtimestamp(state->session->skewAdjustedTimestamp());
    // Both calls take snapshots out of the manager, so constructing a request without sending it
    // loses them too.
    state->snapshotManager->processSnapshots(*request.mutable_rsds());
    state->snapshotManager->processSnapshots(*request.mutable_psds());
    logRequest();
}

const std::string& SnapshotDataRequest::name() const { return kSnapshotDataName; }

int SnapshotDataRequest::receiver() const { return kSnapshotDataKind.receiver; }

// The reset drops the slot's share of the request whose handler is running; the payload's share
// keeps the object alive until the handler returns.
void SnapshotDataRequest::onError(Session& session, int) const { RequestReset reset(session.snapshotDataSlot); }

void SnapshotDataRequest::onSoftFailure(Session& session, const Response&) const {
    RequestReset reset(session.snapshotDataSlot);
}

void SnapshotDataRequest::onSuccess(AppAgentState& state, const Response& response) const {
    // Declared first so that the slot is emptied last, even when updateTimeSkew throws.
    RequestReset reset(state.appAgentSession().snapshotDataSlot);
    state.session->updateTimeSkew(response, agentDelegate());
}

}  // namespace http
}  // namespace agent
}  // namespace vln
