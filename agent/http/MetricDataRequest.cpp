/*
 * Builds the per-minute metric upload and handles each way its exchange can end. Construction
 * drains the metric containers into the protobuf body, so creating a request changes agent state
 * even before anything is sent. Success, error and soft failure release the session's slot, while
 * an abort fills it with a freshly built upload. An upload that was marked superseded but ended
 * some other way sends that replacement after the common completion has run.
 */
#include "agent/http/MetricDataRequest.h"

#include <algorithm>
#include <limits>
#include <list>

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/http/AgentControllerSession.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestSlot.h"
#include "agent/http/SlotSending.h"
#include "agent/metrics/MetricContainer.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const std::string kMetricDataName = kMetricDataKind.name;
const char* const kSendingAfterAbort = "Sending new %1% request after abort";
constexpr std::int64_t kMinuteMillis = 60000;
}  // namespace

// Needs a live session and agent identity in the state, as both are dereferenced at once. Don't
// construct one speculatively: the rollup takes the values out of the containers, and dropping the
// request loses them.
MetricDataRequest::MetricDataRequest(const HTTPDelegate& httpDelegate, const AgentDelegate& agentDelegate,
                                     const std::shared_ptr<AgentState>& state)
    : BaseProtobufRequest(agentDelegate, state, kMetricDataKind.method,
                          kMetricDataKind.path(state->session->instanceId)),
      httpDelegate_(httpDelegate) {
    request.set_accountkey(state->session->accountKey);
    request.set_nodeid(state->agentIdentity->nodeId);
    request.set_skewadjustedtimestamp(previousMinuteStart(state->getAdjustedTimestamp()));
    std::list<metrics::MetricContainer*> containers;
    state->collectMetricContainers(containers);
    for (metrics::MetricContainer* container : containers) {
        container->onRollup(request);
    }
    // Comes last so that the body is already filled by the rollup.
    logRequest();
}

void MetricDataRequest::abortInFlight(AgentControllerSession& session) {
    RequestSlot& slot = session.metricDataSlot;
    if (!slot.inFlight()) {
        return;
    }
    // The slot holds its request through a general type, so the cast is checked; the flag is
    // mutable because the request is reached as const.
    if (const auto* upload = dynamic_cast<const MetricDataRequest*>(slot.request.get())) {
        // Marked before the abort, so the completion finds the flag whichever way the exchange
        // ends.
        upload->superseded_ = true;
    }
    slot.pendingRequest->doAbort();
}

// Controller time stamps are taken as they come, so t may be absurd; it must not overflow.
std::int64_t MetricDataRequest::previousMinuteStart(std::int64_t t) {
    // The lower bound is the smallest value from which one minute can still be subtracted.
    const std::int64_t bounded = std::max(t, std::numeric_limits<std::int64_t>::min() + kMinuteMillis);
    // Integer division drops the part below a full minute: 150000 becomes 90000, then 1, then
    // 60000, the minute before the one starting at 120000.
    return ((bounded - kMinuteMillis) / kMinuteMillis) * kMinuteMillis;
}

const std::string& MetricDataRequest::name() const { return kMetricDataName; }

int MetricDataRequest::receiver() const { return kMetricDataKind.receiver; }

// The exchange holds this request until its completion has returned, so the flag is still
// there after the handlers have emptied the slot.
void MetricDataRequest::onComplete(Request::ResponseType type, int status, ResponseBody& body) const {
    // Locked before the common completion and held to the end; if the agent state is already gone,
    // no replacement is sent.
    const std::shared_ptr<AgentState> state = this->state().lock();
    BaseProtobufRequest::onComplete(type, status, body);
    // An aborted exchange has sent its replacement from onAbort already.
    if (state && superseded_ && type != Request::RESPONSE_ABORTED) {
        sendReplacement(state);
    }
}

// No RequestReset here, since the replacement takes over the slot.
void MetricDataRequest::onAbort(const std::shared_ptr<AgentState>& state) const { sendReplacement(state); }

void MetricDataRequest::onError(Session& session, int) const { RequestReset reset(session.metricDataSlot); }

void MetricDataRequest::onSoftFailure(Session& session, const Response&) const {
    RequestReset reset(session.metricDataSlot);
}

void MetricDataRequest::onSuccess(AgentState& state, const Response& response) const {
    RequestReset reset(state.session->metricDataSlot);
    state.session->updateTimeSkew(response, agentDelegate());
}

// Runs a new rollup through the constructor, so it must happen at most once per superseded upload.
void MetricDataRequest::sendReplacement(const std::shared_ptr<AgentState>& state) const {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSendingAfterAbort) % kMetricDataName;
    const HTTPDelegate& httpDelegate = httpDelegate_;
    // Storing the replacement lets go of this request in the slot.
    sendInSlot(state->session->metricDataSlot,
               std::make_shared<MetricDataRequest>(httpDelegate, agentDelegate(), state), httpDelegate);
}

}  // namespace http
}  // namespace agent
}  // namespace vln
