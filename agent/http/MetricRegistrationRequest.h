#pragma once

#include <memory>
#include <string>

#include "AppAgentMetricRegistration.pb.h"
#include "agent/core/AgentState.h"
#include "agent/http/BaseProtobufRequest.h"

namespace vln {
namespace agent {

class AgentDelegate;

namespace http {

// Asks the controller for the ids of the metrics awaiting registration. The registry keeps
// them pending until an answer arrives, so a failed registration asks for them again next
// time. Lives in the session's metricRegistrationSlot; an abort leaves it there.
class MetricRegistrationRequest
    : public BaseProtobufRequest<velanor::pb::Agent::MetricRegistrationRequest,
                                 velanor::pb::Agent::MetricRegistrationResponse, AgentState> {
public:
    using Response = velanor::pb::Agent::MetricRegistrationResponse;

    MetricRegistrationRequest(const AgentDelegate& delegate, const std::shared_ptr<AgentState>& state);

    const std::string& name() const override;
    int receiver() const override;

protected:
    void onError(Session& session, int status) const override;
    void onSoftFailure(Session& session, const Response& response) const override;
    void onSuccess(AgentState& state, const Response& response) const override;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
