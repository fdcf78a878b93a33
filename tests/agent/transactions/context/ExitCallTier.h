/*
 * Sets up one agent state with an identity and the default backend rules, and makes from it the
 * objects that exit call tests need. The constructor does this first because request() reads the
 * component id from the identity and backend() discovers through the configured registry. A test
 * then goes from a transaction to request(), from a host to backend(), and joins the two results
 * in exitCall(). Objects made by one tier work on the same registry, log, clock and node
 * properties, so a change made for one request holds for the others too.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "DTOProtocolBuffers.pb.h"
#include "agent/backends/Backend.h"
#include "agent/backends/BackendConfigList.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"
#include "tests/agent/backends/PropertiesOf.h"
#include "tests/support/RegistryHandover.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace test {

// One tier of application 10 in account "acct1" of controller "ctrl1", with the default backend
// naming rules: makes its transactions, requests, backends in any state and exit calls.
class ExitCallTier {
public:
    static constexpr std::int64_t kApplicationId = 10;

    // Each tier makes its own state object, so two tiers with different component ids can take
    // part in one test, both in the same account and controller.
    explicit ExitCallTier(std::int64_t componentId) : state_(std::make_shared<TestAppAgentState>()) {
        state_->agentIdentity->applicationId = kApplicationId;
        state_->agentIdentity->componentId = componentId;
        state_->agentIdentity->accountGUID = agent::SharedText("acct1");
        state_->agentIdentity->controllerGUID = agent::SharedText("ctrl1");
        agent::BackendConfigs defaults;
        agent::createDefaultBackendConfig(defaults);
        state_->backendRegistry->updateBackendConfig(defaults);
    }

    TestAppAgentState& state() { return *state_; }
    // For objects that share ownership of the state, as request() does when it builds a context;
    // state() only lends a reference.
    const std::shared_ptr<TestAppAgentState>& statePtr() const { return state_; }
    CapturingLogger& log() { return state_->capturedLog(); }
    agent::BackendRegistry& backends() { return *state_->backendRegistry; }
    std::int64_t now() const { return state_->clock.wallMillis(); }

    // Name and type are fixed, so only the id tells two of these apart. The last argument is false
    // here and true in discoveredTransaction(), which is given a name but no id.
    std::shared_ptr<agent::BusinessTransaction> registeredTransaction(std::int64_t id) {
        return std::make_shared<agent::BusinessTransaction>(*state_, registeredRecord("Checkout", "WEB", id), false);
    }
    std::shared_ptr<agent::BusinessTransaction> discoveredTransaction(const std::string& name) {
        return std::make_shared<agent::BusinessTransaction>(*state_, transactionRecord(name, "WEB"), true);
    }

    // A request of the transaction continuing the incoming header text.
    std::shared_ptr<agent::BusinessTransactionContext> request(
        const std::string& incoming, const std::shared_ptr<agent::BusinessTransaction>& transaction) {
        // The context takes over the header and gets the state as a shared pointer. The settings
        // go in before setBt(), so the context already has them when the transaction is attached.
        auto context = withRegistrySettings(std::make_shared<agent::BusinessTransactionContext>(
            std::make_unique<agent::CorrelationHeader>(incoming, state_->agentIdentity->componentId, log()), state_,
            "thread"));
        context->setBt(transaction, {});
        return context;
    }

    // A backend of the type, found by its host, in the state the controller's record gives it.
    std::shared_ptr<agent::Backend> backend(const std::string& type, const std::string& host,
                                            agent::Backend::BackendState state, std::int64_t backendId = 0,
                                            std::int64_t componentId = 0, std::int64_t applicationId = 0) {
        auto backend =
            backends().createDiscoveredBackend(propertiesOf({{"HOST", host}}), type, type, host, true, false);
        // The ids are ignored for a discovered backend, which is returned just as the registry
        // made it.
        if (state == agent::Backend::DISCOVERED) {
            return backend;
        }
        // Starts from a copy of the backend's own record, so fields not set below keep what
        // discovery gave them. Ids the caller leaves out are written as 0.
        auto record = std::make_unique<agent::Backend::Record>(backend->record());
        record->mutable_parent()->set_id(backendId);
        record->set_applicationcomponentid(componentId);
        record->set_destinationapplicationid(applicationId);
        // Ids and state go in with one call, so the new state does not appear without its ids.
        backend->onStateUpdate(std::move(record), state);
        return backend;
    }

    // Starts from a discovered backend, so the single update below brings in the backend id, the
    // resolution and the state together. The other application is named by account and a textual
    // id, and the component id in the record stays as discovery left it.
    std::shared_ptr<agent::Backend> federatedBackend(const std::string& host, std::int64_t backendId,
                                                     const std::string& account, const std::string& applicationId) {
        auto backend = this->backend("HTTP", host, agent::Backend::DISCOVERED);
        auto record = std::make_unique<agent::Backend::Record>(backend->record());
        record->mutable_parent()->set_id(backendId);
        auto resolution = std::make_unique<agent::Backend::FederatedResolution>();
        resolution->set_acctguid(account);
        resolution->set_appid(applicationId);
        resolution->set_federatedapplicationentityid(77);
        backend->onStateUpdate(std::move(record), std::move(resolution), agent::Backend::FEDERATED_RESOLVED);
        return backend;
    }

    // A call of the type to the backend (none: not associated).
    static std::unique_ptr<agent::ExitCall> exitCall(agent::BusinessTransactionContext& context,
                                                     const std::shared_ptr<agent::Backend>& backend,
                                                     const std::string& type = "HTTP",
                                                     agent::ExitCallType callType = agent::SYNC,
                                                     std::int64_t addId = -1) {
        auto call = std::make_unique<agent::ExitCall>(callType, context, type, type, "", "", addId, false);
        // The call was built on a reference to the context, so a test should keep the request
        // alive while it uses the call.
        call->setBackend(backend);
        return call;
    }

    void setNodeProperty(const std::string& name, const std::string& value) {
        com::orrisant::ee::dto::pb::NodeProperties update;
        auto* pair = update.add_namevaluepairs();
        pair->set_name(name);
        pair->set_value(value);
        state_->nodePropertiesManager->updateNodeProperties(update);
    }

private:
    // Transactions are given a plain reference to this state, so they must not be used after the
    // last shared pointer to it is gone.
    std::shared_ptr<TestAppAgentState> state_;
};

}  // namespace test
}  // namespace vln
