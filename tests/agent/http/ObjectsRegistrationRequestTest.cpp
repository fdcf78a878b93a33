// The objects registration sent through the real transport to the controller stand-in, the
// timed action that decides whether to send it, and what its answer does to the transactions.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "AppAgentObjectsRegistration.pb.h"
#include "agent/app/AppAgent.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/agent/http/AppAgentOverLoopback.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace test {
namespace {

using agent::AgentLockExclusive;
using velanor::pb::Agent::Objects::RegistrationRequest;
using velanor::pb::Agent::Objects::RegistrationResponse;

// Drives AppAgent::registerObjects through the base fixture and checks both ends: the request the
// controller decoded and the agent state afterwards. Each test enables the agent, scripts an
// answer, and then uses send() where a request must go out or runSender() where the action should
// skip. The registry inside state links the steps: transactions discovered there appear in the
// next request, and the answer decides whether they get an id.
constexpr std::int64_t kTierId = 22;
constexpr std::int64_t kNodeId = 15;

StandInResponse objectsAnswer(RegistrationResponse response) {
    response.set_issuccess(true);
    return StandInResponse::protobuf(response);
}

// The controller registers checkout with id 7, when it says it tried to register transactions.
RegistrationResponse registersCheckout(bool attempted) {
    RegistrationResponse response;
    // The record with id 7 is added whatever the flag says, so an answer with attempted false
    // still names checkout and only the flag keeps the id from being applied.
    response.set_btregistrationattempted(attempted);
    *response.add_registeredtransactions() = *registeredRecord("checkout", "WEB", 7);
    return response;
}

class ObjectsRegistration : public TimedSenderOverLoopback<RegistrationRequest> {
protected:
    ObjectsRegistration()
        : TimedSenderOverLoopback(&agent::AppAgent::registerObjects,
                                  &agent::http::AppAgentControllerSession::objectsRegistrationSlot) {
        state->agentIdentity->nodeId = kNodeId;
        state->agentIdentity->componentId = kTierId;
    }

    // Returns the registry's own object, so a test can watch it receive its id once an answer has
    // been applied.
    std::shared_ptr<agent::BusinessTransaction> discover(const std::string& name) {
        agent::ExclusiveAgentLock hold(delegate.lock);
        return state->businessTransactionRegistry->getOrCreateBusinessTransaction({name, "WEB"}, true);
    }

    bool registeredOnce() {
        agent::ExclusiveAgentLock hold(delegate.lock);
        return state->objectsRegisteredOnce;
    }
};

TEST_F(ObjectsRegistration, TheFirstIsSentEvenEmptyAndLaterOnesOnlyForPendingObjects) {
    enable();
    // This answer serves both sends, so it names checkout before the agent has discovered it; the
    // second request still has to offer it.
    controller.respond(kObjectsPath, objectsAnswer(registersCheckout(true)));

    const RegistrationRequest first = send();
    EXPECT_EQ(controller.requests().back().method, "POST");
    EXPECT_EQ(first.nodeid(), kNodeId);
    EXPECT_TRUE(first.has_accountkey()) << "always carried, also empty";
    EXPECT_EQ(first.transactionstoregister_size(), 0);
    EXPECT_TRUE(registeredOnce());
    EXPECT_FALSE(inFlight());
    EXPECT_TRUE(log->contains("Object registration request:\n{"));

    runSender();
    EXPECT_EQ(log->count("Skipping object registration request as no new objects were defined"), 1u);
    EXPECT_EQ(controller.requestCount(), 1u);

    const auto checkout = discover("checkout");
    const RegistrationRequest second = send();
    ASSERT_EQ(second.transactionstoregister_size(), 1);
    EXPECT_EQ(second.transactionstoregister(0).internalname(), "checkout");
    EXPECT_EQ(second.transactionstoregister(0).componentid(), kTierId);
    EXPECT_EQ(checkout->btId(), 7);
    // One line for each request that went out; the skipped run in between added none.
    EXPECT_EQ(log->count("Scheduling new object registration request"), 2u);

    runSender();
    EXPECT_EQ(log->count("Skipping object registration request as no new objects were defined"), 2u);
}

TEST_F(ObjectsRegistration, AnAnswerThatDidNotTryToRegisterTransactionsLeavesThemWaiting) {
    enable();
    const auto checkout = discover("checkout");
    controller.respond(kObjectsPath, objectsAnswer(registersCheckout(false)));
    send();
    // The first-time rule is used up here, so the send below goes out because checkout still waits
    // for an id.
    EXPECT_TRUE(registeredOnce());
    EXPECT_FALSE(checkout->hasBtId());
    EXPECT_EQ(send().transactionstoregister_size(), 1) << "offered again";
}

}  // namespace
}  // namespace test
}  // namespace vln
