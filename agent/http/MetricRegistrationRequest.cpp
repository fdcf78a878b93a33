#include "agent/http/MetricRegistrationRequest.h"

#include "agent/http/AgentControllerSession.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestSlot.h"
#include "agent/metrics/MetricRegistry.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const std::string kName = kMetricRegistrationKind.name;
}

MetricRegistrationRequest::MetricRegistrationRequest(AgentDelegate const& delegate,
                                                     std::shared_ptr<AgentState> const& state)
    : BaseProtobufRequest(delegate, state, kMetricRegistrationKind.method,
                          kMetricRegistrationKind.path(std::to_string(state->agentIdentity->nodeId))) {
    request.set_accountkey(state->session->accountKey);
    state->metricRegistry->registerMetrics(request);
    logRequest();
}

std::string const& MetricRegistrationRequest::name() const { return kName; }

int MetricRegistrationRequest::receiver() const { return kMetricRegistrationKind.receiver; }

void MetricRegistrationRequest::onError(Session& session, int) const {
    RequestReset reset(session.metricRegistrationSlot);
}

void MetricRegistrationRequest::onSoftFailure(Session& session, Response const&) const {
    RequestReset reset(session.metricRegistrationSlot);
}

void MetricRegistrationRequest::onSuccess(AgentState& state, Response const& response) const {
    RequestReset reset(state.session->metricRegistrationSlot);
    state.metricRegistry->onMetricsRegistered(response);
}

}  // namespace http
}  // namespace agent
}  // namespace vln
