#pragma once

// An enabled application agent over the controller stand-in, for the tests of its transaction and
// exit-call operations: the operations run under the agent lock held shared, as the host runs them
// on application threads.

#include <cstdint>
#include <string>

#include <boost/format.hpp>

#include "agent/app/AppAgent.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"
#include "tests/agent/http/AppAgentOverLoopback.h"

namespace vln {
namespace test {

// The agent's identity, as the controller gave it.
inline constexpr std::int64_t kApplicationId = 7;
inline constexpr std::int64_t kComponentId = 11;
inline constexpr char kAccountGuid[] = "acct-1";
inline constexpr char kEntryPointType[] = "POCO";

class AppAgentOperations : public AppAgentOverLoopback {
public:
    void SetUp() override {
        startAgent();
        agent::ExclusiveAgentLock held(delegate.lock);
        const auto state = agent->appAgentState();
        state->enabled = true;
        state->agentIdentity->applicationId = kApplicationId;
        state->agentIdentity->componentId = kComponentId;
        state->agentIdentity->nodeId = 42;
        state->agentIdentity->accountGUID = agent::SharedText(kAccountGuid);
    }

    void* start(const std::string& name = "Checkout", const std::string& header = std::string()) {
        agent::SharedAgentLock held(delegate.lock);
        return agent->startBusinessTransaction(name, kEntryPointType, header, held);
    }

    void stop(void* transaction) {
        agent::SharedAgentLock held(delegate.lock);
        agent->stopBusinessTransaction(transaction);
    }

    // A synchronous HTTP exit call of the transaction, started: the host's property gives it its
    // backend.
    void* startedHttpCall(void* transaction, const std::string& host = "inventory") {
        agent::SharedAgentLock held(delegate.lock);
        void* exitCall = agent->createExitCall(transaction, "HTTP", "", "", "", false);
        agent->addIdentifyingPropertyToExitCall(exitCall, "HOST", host);
        agent->startExitCall(exitCall);
        return exitCall;
    }

    void* createHttpCall(void* transaction) {
        agent::SharedAgentLock held(delegate.lock);
        return agent->createExitCall(transaction, "HTTP", "", "", "", false);
    }

    void* inProcessCall(void* transaction) {
        agent::SharedAgentLock held(delegate.lock);
        return agent->createInProcessAsyncExitCall(transaction, "");
    }

    void stopExitCall(void* exitCall) {
        agent::SharedAgentLock held(delegate.lock);
        agent->stopExitCall(exitCall);
    }

    // Whether the agent still runs the transaction; looking it up logs when it does not.
    bool running(void* transaction) const { return agent->findTransaction(transaction, "test") != nullptr; }

    static agent::BusinessTransactionContext& context(void* transaction) {
        return *static_cast<agent::BusinessTransactionContext*>(transaction);
    }
    static agent::ExitCall& exitCallOf(void* exitCall) { return *static_cast<agent::ExitCall*>(exitCall); }

    // A handle as the agent's lines print it.
    static std::string printed(const void* handle) { return (boost::format("%1%") % handle).str(); }

    // The number of lines whose message is exactly the text.
    std::size_t exactLines(const std::string& text) const {
        std::size_t count = 0;
        for (const std::string& message : log->messages()) {
            count += message == text ? 1 : 0;
        }
        return count;
    }
};

}  // namespace test
}  // namespace vln
