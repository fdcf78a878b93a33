/*
 * Gathers what several registries have waiting into one registration message and hands the answer
 * back to them. The constructor passes each registry its own repeated field of the request to
 * fill, then logs the result. On success the parts of the answer go to the transaction,
 * diagnostic, backend and federation owners. On an error or a soft failure no registry is called,
 * and only the session's slot is handled.
 */
#include "agent/http/ObjectsRegistrationRequest.h"

#include "agent/backends/BackendRegistry.h"
#include "agent/backends/FederationManager.h"
#include "agent/backends/SelfResolutionManager.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestSlot.h"
#include "agent/snapshots/DiagnosticRegistry.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

namespace vln {
namespace agent {
namespace http {

namespace {
const std::string kObjectsRegistrationName = kObjectRegistrationKind.name;
}

// The path carries the session's instance id, while the node id travels in the body: instance 7
// gives /controller/instance/7/btregistration_PB_2.
ObjectsRegistrationRequest::ObjectsRegistrationRequest(const AgentDelegate& agentDelegate,
                                                       const std::shared_ptr<AppAgentState>& state)
    : BaseProtobufRequest(agentDelegate, state, kObjectRegistrationKind.method,
                          kObjectRegistrationKind.path(state->session->instanceId)) {
    request.set_accountkey(state->session->accountKey);
    request.set_nodeid(state->agentIdentity->nodeId);
    // The mutable accessors return the request's live fields, so what a registry adds is in the
    // message at once and needs no copying back.
    state->backendRegistry->registerBackends(*request.mutable_backendstoregister());
    state->businessTransactionRegistry->registerTransactions(*request.mutable_transactionstoregister());
    state->diagnosticRegistry->registerDiagnostics(*request.mutable_addstoregister());
    state->selfResolutionManager->updateSelfResolvedBackends(*request.mutable_backendstoresolve());
    state->federationManager->updateUnRegisteredMetadata(*request.mutable_unregisteredmetadatakeys());
    state->federationManager->updateFederatedUnresolvedBackends(*request.mutable_federatedunresolvedbackendkeys());
    logRequest();
}

const std::string& ObjectsRegistrationRequest::name() const { return kObjectsRegistrationName; }

int ObjectsRegistrationRequest::receiver() const { return kObjectRegistrationKind.receiver; }

void ObjectsRegistrationRequest::onError(Session& session, int) const {
    RequestReset reset(session.objectsRegistrationSlot);
}

void ObjectsRegistrationRequest::onSoftFailure(Session& session, const Response&) const {
    RequestReset reset(session.objectsRegistrationSlot);
}

void ObjectsRegistrationRequest::onSuccess(AppAgentState& state, const Response& response) const {
    RequestReset reset(state.appAgentSession().objectsRegistrationSlot);
    // Set for any successful answer, even one in which no transaction registration was attempted.
    state.objectsRegisteredOnce = true;
    // Without this flag the transaction lists say nothing about what was sent, so the registry is
    // not called and empty lists are not taken for a result.
    if (response.btregistrationattempted()) {
        state.businessTransactionRegistry->onTransactionsRegistered(
            response.registeredtransactions(), response.invalidtransactions(), response.unregisteredtransactions());
    }
    state.diagnosticRegistry->onDiagnosticsRegistered(response.applicationdiagnosticdatagroups());
    state.backendRegistry->onBackendsRegistered(response.resolvedbackends(), response.registeredbackends(),
                                                response.unregisteredbackends(), response.invalidbackends());
    state.federationManager->onMetadataRegistered(response.registeredmetadata());
    // Takes nothing from the answer: the success itself is the signal that the federated backends
    // sent were dealt with.
    state.federationManager->onFederatedUnresolvedBackendsResolved();
}

}  // namespace http
}  // namespace agent
}  // namespace vln
