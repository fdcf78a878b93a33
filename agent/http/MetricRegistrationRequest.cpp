/*
 * Builds the request that registers pending metrics, and routes its outcome. The constructor lets
 * the metric registry fill the message, and on success the same registry receives the answer. Both
 * failure handlers only deal with the session's slot and tell the registry nothing.
 */
#include "agent/http/MetricRegistrationRequest.h"

#include "agent/http/AgentControllerSession.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestSlot.h"
#include "agent/metrics/MetricRegistry.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const std::string kMetricRegistrationName = kMetricRegistrationKind.name;
}

// The node id becomes part of the path: node 42 gives /controller/rest/v1/appagent/42/metrics.
MetricRegistrationRequest::MetricRegistrationRequest(const AgentDelegate& delegate,
                                                     const std::shared_ptr<AgentState>& state)
    : BaseProtobufRequest(delegate, state, kMetricRegistrationKind.method,
                          kMetricRegistrationKind.path(std::to_string(state->agentIdentity->nodeId))) {
    request.set_accountkey(state->session->accountKey);
    state->metricRegistry->registerMetrics(request);
    // Comes last, once the message holds its metrics.
    logRequest();
}

const std::string& MetricRegistrationRequest::name() const { return kMetricRegistrationName; }

int MetricRegistrationRequest::receiver() const { return kMetricRegistrationKind.receiver; }

void MetricRegistrationRequest::onError(Session& session, int) const {
    RequestReset reset(session.metricRegistrationSlot);
}

void MetricRegistrationRequest::onSoftFailure(Session& session, const Response&) const {
    RequestReset reset(session.metricRegistrationSlot);
}

void MetricRegistrationRequest::onSuccess(AgentState& state, const Response& response) const {
    // A named local, so it lasts until the registry below has taken the answer.
    RequestReset reset(state.session->metricRegistrationSlot);
    state.metricRegistry->onMetricsRegistered(response);
}

}  // namespace http
}  // namespace agent
}  // namespace vln
