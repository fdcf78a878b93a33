#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "AppAgentMetricData.pb.h"
#include "agent/core/AgentDelegate.h"
#include "agent/core/AgentState.h"
#include "agent/core/HTTPDelegate.h"
#include "agent/http/BaseProtobufRequest.h"

namespace vln {
namespace agent {
namespace http {

class AgentControllerSession;

// Uploads the values of the minute that just ended. Building the request is the minute
// rollup: the constructor has every metric container of the state add its values and start
// a new minute, and stamps the body with the start of the previous minute on the
// controller's clock. Lives in the session's metricDataSlot.
//
// Each minute's run rolls up exactly once. A run that finds the previous upload still in
// flight aborts it (abortInFlight) and builds nothing itself; that upload's completion then
// sends the one replacement, carrying what was gathered since its own rollup, whether the
// exchange ended aborted or had already been answered when the abort came.
class MetricDataRequest : public BaseProtobufRequest<velanor::pb::Agent::MetricDataRequest,
                                                     velanor::pb::Agent::MetricDataResponse, AgentState> {
public:
    using Response = velanor::pb::Agent::MetricDataResponse;

    // The HTTP delegate sends the replacement after an abort.
    MetricDataRequest(const HTTPDelegate& httpDelegate, const AgentDelegate& agentDelegate,
                      const std::shared_ptr<AgentState>& state);

    // The next minute's run found the upload in the session's slot still in flight: aborts its
    // exchange and has its completion send the replacement, however the exchange ends.
    static void abortInFlight(AgentControllerSession& session);

    // The start of the minute before the one holding the skew-adjusted time t.
    static std::int64_t previousMinuteStart(std::int64_t t);

    const std::string& name() const override;
    int receiver() const override;

    // The common completion, then the replacement that a superseded upload still owes.
    void onComplete(Request::ResponseType type, int status, ResponseBody& body) const override;

protected:
    void onAbort(const std::shared_ptr<AgentState>& state) const override;
    // A failed upload only frees the slot: the minute's values are not sent again.
    void onError(Session& session, int status) const override;
    void onSoftFailure(Session& session, const Response& response) const override;
    void onSuccess(AgentState& state, const Response& response) const override;

private:
    // Builds and sends the next upload, which rolls up what was gathered since this one.
    void sendReplacement(const std::shared_ptr<AgentState>& state) const;

    const HTTPDelegate& httpDelegate_;
    // Set under the agent lock by the run that aborted this upload, read by its completion
    // under the same lock.
    mutable bool superseded_ = false;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
