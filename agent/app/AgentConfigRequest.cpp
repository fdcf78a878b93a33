/*
 * Builds the exchange that registers the node or polls its configuration, and applies the answer.
 * The constructor fills one of two shapes, as populateIn decides: a full description for a first
 * registration, or time stamps, operation statuses and unresolved backends for a poll. The ids
 * reported and asked about are remembered, because onSuccess needs them to read the answer and to
 * forget finished operations. prepareSuccess does its share ahead of onSuccess, which leaves less
 * to do while transactions wait. Failure and success give up the session's configSlot, while an
 * abort fills it with a successor.
 */
#include "agent/app/AgentConfigRequest.h"

#include <boost/format.hpp>

#include "agent/app/AppAgent.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/SelfResolutionManager.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/OperationsManager.h"
#include "agent/http/AgentConfigUpdate.h"
#include "agent/http/AnswerTextBounds.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/BackendConfigUpdate.h"
#include "agent/http/ConfigSectionTimestamps.h"
#include "agent/http/NodeRegistration.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestSlot.h"
#include "agent/http/SlotSending.h"

namespace vln {
namespace agent {
namespace http {

namespace {
// Kept as a std::string because name() returns a reference to it.
const std::string kName = kAgentConfigKind.name;
const char* const kQueuingAfterAbort = "Queuing new %1% request after abort";
const char* const kConfigAnswerName = "config answer";
constexpr std::int32_t kLicenseUnits = 1;
}  // namespace

AgentConfigRequest::AgentConfigRequest(AppAgent& agent, const std::shared_ptr<AppAgentState>& state)
    : BaseProtobufRequest(agent.agentDelegate(), state, kAgentConfigKind.method,
                          kAgentConfigKind.path(state->session->instanceId)),
      agent_(agent) {
    AppAgentControllerSession& session = state->appAgentSession();
    // One call does two things: it writes the identity into the message and tells whether this is
    // the state's first request, which decides the shape of everything below.
    const bool first = state->agentIdentity->populateIn(request);
    // The field stays unset until the session holds a key, so an empty key is never sent.
    if (!session.accountKey.empty()) {
        request.set_accountkey(session.accountKey);
    }
    // A first request carries no time stamps and asks for the full configuration instead.
    if (!first) {
        populateTimestampsIn(session.sectionTimestamps, request);
    }
    populateAgentInfo(logger(), agent.appAgentInfo(), agent.appAgentConfig(), first, request);
    if (first) {
        populateEnvironmentInfo(*state->osInfo, *state->sensitiveDataFilterManager, request);
        request.set_numberoflicenseunits(kLicenseUnits);
        request.set_initialregistrationattempt(true);
        request.set_uniquehostinformation(getUniqueHostID(logger(), agent.appAgentInfo(), *state->osInfo));
        request.set_agentversion(agent.agentVersion().withCompatibilityInfo());
        request.set_fullconfigrequested(true);
        request.set_supportsdevmode(true);
        request.set_forceagentregistrationconfig(false);
    } else {
        populateOperationStatuses(*state->operationsManager);
        populateBackendResolution(*state);
    }
    // Comes last, so that the message is complete when it is logged.
    logRequest();
}

const std::string& AgentConfigRequest::name() const { return kName; }

int AgentConfigRequest::receiver() const { return kAgentConfigKind.receiver; }

void AgentConfigRequest::populateOperationStatuses(const OperationsManager& operations) {
    for (const auto& [id, operation] : operations.operations()) {
        auto* status = request.add_appagentoperationstatus();
        status->set_name(std::to_string(id));
        status->set_value(OperationsManager::operationStatusName(operation.status));
        // Unfinished operations are reported but not remembered. With operation 7 in progress and
        // 9 finished, both statuses go out, but only 9 is removed once the answer is accepted. If
        // 7 finishes during the exchange it is kept, and its final status goes with a later
        // request.
        if (operation.status != OperationStatus::IN_PROGRESS) {
            finalOperationsReported_.insert(id);
        }
    }
}

void AgentConfigRequest::populateBackendResolution(AppAgentState& state) {
    unresolvedBackendIds_ = state.backendRegistry->getUnresolvedBackends();
    // The two repeated fields run in parallel, one flag for each id: ids 4 and 9 give the lists 4,
    // 9 and false, false. Adding to one without the other would break the pairing.
    for (const std::int64_t id : unresolvedBackendIds_) {
        request.mutable_exitcallinforequest()->add_exitcallbackendidstoresolvetocomponent(id);
        request.mutable_exitcallinforequest()->add_exitcallbackendidshistoricalstate(false);
    }
    if (state.selfResolutionManager->hasSentBackendIds()) {
        request.mutable_exitcallinforequest()->set_fullbackendresolutionmapresponse(true);
    }
}

void AgentConfigRequest::onAbort(const std::shared_ptr<AppAgentState>& state) const {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kQueuingAfterAbort) % kName;
    // Taken out of the member first, so that the steps below need nothing from this request, which
    // may end once the slot lets go of it.
    AppAgent& agent = agent_;
    // Storing the successor lets go of this request in the slot.
    sendInSlot(state->appAgentSession().configSlot, std::make_shared<AgentConfigRequest>(agent, state),
               agent.httpDelegate());
}

// Nothing is sent again from here; the freed slot lets the next configuration poll build a fresh
// request.
void AgentConfigRequest::onError(Session& session, int) const { RequestReset reset(session.configSlot); }

void AgentConfigRequest::onSoftFailure(Session& session, const Response&) const {
    RequestReset reset(session.configSlot);
}

void AgentConfigRequest::boundAnswer(Response& response) const {
    boundAnswerTexts(response, kConfigAnswerName, logger());
}

// Every transaction start waits while the answer is applied: the transactions of the
// controller's list and the error rules are made before, here, on the HTTP worker.
void AgentConfigRequest::prepareSuccess(const Response& response) const {
    // The request holds its state weakly. If the state is already gone, nothing is prepared.
    if (const std::shared_ptr<AppAgentState> state = this->state().lock()) {
        prepared_ = std::make_unique<PreparedConfigAnswer>(AgentConfigUpdate::prepare(*state, response));
    }
}

void AgentConfigRequest::onSuccess(AppAgentState& state, const Response& response) const {
    // Set up before the first return, so that the slot is given up on each path below.
    RequestReset reset(state.appAgentSession().configSlot);
    // Done ahead of the tests below: the controller has the final statuses even when it asks for a
    // new registration or its identity is refused.
    state.operationsManager->removeOperations(finalOperationsReported_);
    // The rest of this answer is not applied, since the agent moves on to a fresh state that asks
    // for its own configuration.
    if (response.reregisterappagent()) {
        agent_.reregister();
        return;
    }
    if (!answerIdentityFits(response, logger())) {
        return;
    }
    // Falls back to an empty preparation when prepareSuccess made none. Shared rather than unique
    // ownership keeps the lambda below copyable.
    std::shared_ptr<PreparedConfigAnswer> prepared =
        prepared_ ? std::move(prepared_) : std::make_unique<PreparedConfigAnswer>();
    AgentConfigUpdate(state, agent_.appAgentDelegate(), *prepared).apply(response);
    // Needs the ids exactly as they were asked about, since the answer's component ids follow that
    // order.
    BackendConfigUpdate(state, unresolvedBackendIds_).apply(response);
    // The transactions the answer replaced or removed may report into the state's registries
    // as they go, so the state stays until they are gone: right after the agent lock, with the
    // error rules the answer replaced.
    runAfterExclusiveAgentLock([prepared = std::move(prepared), held = this->state().lock()]() mutable {
        // Reset by hand because the order in which a closure's captures are destroyed is not fixed
        // by the language; the lambda is mutable to allow it.
        prepared.reset();
        held.reset();
    });
}

}  // namespace http
}  // namespace agent
}  // namespace vln
