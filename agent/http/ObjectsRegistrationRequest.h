#pragma once

#include <memory>
#include <string>

#include "AppAgentObjectsRegistration.pb.h"
#include "agent/core/AgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/http/BaseProtobufRequest.h"

namespace vln {
namespace agent {
namespace http {

// Tells the controller about everything the registries discovered and it has not yet
// registered: transactions, backends, backend ids this tier resolves to itself, and the
// metadata and backends of callers from other accounts. Each registry appends what it has
// pending and keeps track of it; the answer goes back to the registries that own the objects.
// Lives in the session's objectsRegistrationSlot; every completion but an abort empties it.
class ObjectsRegistrationRequest
    : public BaseProtobufRequest<velanor::pb::Agent::Objects::RegistrationRequest,
                                 velanor::pb::Agent::Objects::RegistrationResponse, AppAgentState> {
public:
    using Response = velanor::pb::Agent::Objects::RegistrationResponse;

    // Built under the exclusive agent lock.
    ObjectsRegistrationRequest(const AgentDelegate& agentDelegate, const std::shared_ptr<AppAgentState>& state);

    const std::string& name() const override;
    int receiver() const override;

protected:
    void onError(Session& session, int status) const override;
    void onSoftFailure(Session& session, const Response& response) const override;
    // Marks the state's objects registered once and hands each registry its part of the answer.
    void onSuccess(AppAgentState& state, const Response& response) const override;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
