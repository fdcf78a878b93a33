/*
 * Takes call graphs, call elements and process snapshots handed in by callers and passes them to
 * the transaction, exit call or registry they belong to. Pointers and the GUID are checked first,
 * and a bad one ends the call with a warning. A process snapshot runs through several methods: a
 * pending request is popped, startProcessSnapshot raises the in-progress flag, and
 * addProcessSnapshot lowers it and hands over the result. The SnapshotManager of the agent state
 * holds the requests and that flag between the calls.
 */
#include <memory>
#include <optional>
#include <utility>

#include <boost/format.hpp>

#include "TransactionMonitor.pb.h"
#include "agent/app/AppAgent.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/Guid.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/snapshots/OitRegistry.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

namespace vln {
namespace agent {

namespace {

const char* const kSnapshotNullContext = "Passing null transaction context to %1%";
const char* const kAddingCallGraphData = "Adding call graph data to transaction %1%";
const char* const kNullExitCallForElement = "addExitCallToCallElement called on a null exit call";
const char* const kNullCallElement = "addExitCallToCallElement called on a null call element";
const char* const kAddingCallElement = "Adding call element %1% to exit call %2%";
const char* const kStartingProcessSnapshot = "Starting process snapshot request %1% for %2% seconds";
const char* const kNoProcessSnapshotRequest = "No pending process snapshot requests";
const char* const kNullProcessSnapshot = "Passing null process snapshot";
const char* const kAddingProcessSnapshot = "Adding process snapshot %1%";
const char* const kInvalidProcessSnapshotGuid = "Passing invalid process snapshot guid {%1%} to addProcessSnapshotGuid";
const char* const kAssociatingProcessSnapshot = "Associating transaction %1% with process snapshot %2%";

}  // namespace

// The handle must be null or point to a BusinessTransactionContext, because the static_cast from
// void* cannot check the type. With a null handle the caller's data is left untouched, since the
// move comes after the check.
void AppAgent::addCallGraphDataToTransactionSnapshot(
    void* handle, std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper>& data) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kSnapshotNullContext) % "addCallGraphDataToTransactionSnapshot";
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kAddingCallGraphData) % handle;
    static_cast<BusinessTransactionContext*>(handle)->addCallGraphData(std::move(data));
}

// The exit call is tested before the element, so when both are null just the exit call is
// reported.
void AppAgent::addExitCallToCallElement(void* exitCall, com::orrisant::ee::dto::pb::CallElement* element) const {
    if (exitCall == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kNullExitCallForElement;
        return;
    }
    if (element == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kNullCallElement;
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE)
        << boost::format(kAddingCallElement) % static_cast<const void*>(element) % exitCall;
    static_cast<ExitCall*>(exitCall)->addToCallElement(*element);
}

// Pops the request instead of peeking at it, so a caller that gets true has to act on it. A popped
// request of (42, 30) yields requestId 42 and captureSeconds 30. With nothing pending both outputs
// become 0, so they are defined whichever result is returned.
bool AppAgent::getUserProcessSnapshotParameters(int& requestId, int& captureSeconds, AgentLockHeld) const {
    const std::shared_ptr<AppAgentState> state = appAgentState();
    const std::optional<std::pair<std::int64_t, std::int32_t>> request =
        state->snapshotManager->popProcessSnapshotRequest();
    if (!request) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kNoProcessSnapshotRequest;
        requestId = 0;
        captureSeconds = 0;
        return false;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kStartingProcessSnapshot) % request->first % request->second;
    requestId = static_cast<int>(request->first);
    captureSeconds = request->second;
    return true;
}

// Raises the flag that addProcessSnapshot lowers. Popping a request does not raise it, so this
// call is a separate step.
void AppAgent::startProcessSnapshot(AgentLockHeld) const {
    appAgentState()->snapshotManager->setProcessSnapshotInProgress(true);
}

void AppAgent::addProcessSnapshot(std::unique_ptr<com::orrisant::ee::dto::pb::ProcessSnapshotData> data,
                                  AgentLockHeld) const {
    if (!data) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kNullProcessSnapshot;
        return;
    }
    const std::shared_ptr<AppAgentState> state = appAgentState();
    // Requests that end from here on belong to no snapshot.
    state->snapshotManager->setProcessSnapshotInProgress(false);
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kAddingProcessSnapshot) % static_cast<const void*>(data.get());
    // The calls are filled in while data still owns the message, because the move below gives it
    // away.
    state->businessTransactionRegistry->populateProcessSnapshotBTCalls(*data->mutable_btcalls());
    state->snapshotManager->addProcessSnapshot(std::move(data));
}

void AppAgent::addProcessSnapshotGuid(void* handle, const utf8::string& guid) const {
    if (handle == nullptr) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kSnapshotNullContext) % "addProcessSnapshotGuid";
        return;
    }
    // The context receives the canonical form, while the log lines show the GUID as the caller
    // passed it.
    std::optional<std::string> canonical = canonicalGuid(guid.data());
    if (!canonical) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << boost::format(kInvalidProcessSnapshotGuid) % guid;
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kAssociatingProcessSnapshot) % handle % guid;
    static_cast<BusinessTransactionContext*>(handle)->addProcessSnapshotGuid(std::move(*canonical));
}

bool AppAgent::getInstanceTrackingConfig(AgentLockHeld) const { return appAgentState()->oitRegistry->IsEnabled(); }

}  // namespace agent
}  // namespace vln
