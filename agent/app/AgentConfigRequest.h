#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "agent/core/AppAgentState.h"
#include "agent/http/AgentConfigUpdate.h"
#include "agent/http/BaseProtobufRequest.h"

namespace vln {
namespace agent {

class AppAgent;

namespace http {

// The registration of the node and the configuration poll in one exchange. The first request
// of an agent state describes the node, the host and the process and asks for the whole
// configuration; every later one reports the time stamps of the sections the agent holds and
// the statuses of the controller's operations. An accepted answer configures the state (or
// has the agent register anew); an aborted exchange sends its successor. Lives in the
// session's configSlot.
class AgentConfigRequest : public BaseProtobufRequest<velanor::pb::Agent::AgentConfigRequest,
                                                      velanor::pb::Agent::AgentConfigResponse, AppAgentState> {
public:
    using Response = velanor::pb::Agent::AgentConfigResponse;

    AgentConfigRequest(AppAgent& agent, const std::shared_ptr<AppAgentState>& state);

    const std::string& name() const override;
    int receiver() const override;

protected:
    void onAbort(const std::shared_ptr<AppAgentState>& state) const override;
    void onError(Session& session, int status) const override;
    // The common completion has logged the status message; the rest of the answer, which
    // carries the account key, stays out of the log.
    void onSoftFailure(Session& session, const Response& response) const override;
    void onSuccess(AppAgentState& state, const Response& response) const override;
    void boundAnswer(Response& response) const override;
    void prepareSuccess(const Response& response) const override;

private:
    void populateOperationStatuses(const OperationsManager& operations);
    // Asks for the component of every registered but unresolved backend, and for the whole
    // resolution map while self-resolved backends await confirmation.
    void populateBackendResolution(AppAgentState& state);

    AppAgent& agent_;
    // Operations reported with their final status; forgotten once an answer is accepted, so
    // that a status lost with a failed or aborted exchange goes again with the next one.
    std::set<std::int64_t> finalOperationsReported_;
    // The backend ids asked about, in the order the answer's component ids follow.
    std::vector<std::int64_t> unresolvedBackendIds_;
    // What prepareSuccess made for the answer, taken by onSuccess.
    mutable std::unique_ptr<PreparedConfigAnswer> prepared_;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
