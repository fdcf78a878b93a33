#pragma once

// An application agent whose requests go through the real transport to a controller stand-in on
// loopback; completions run under the agent lock, as the SDK layer runs them.

#include <cstddef>
#include <memory>

#include <gtest/gtest.h>

#include "agent/core/AgentLock.h"
#include "agent/core/AppAgent.h"
#include "agent/http/Client.h"
#include "tests/agent/http/AgentLockDelegate.h"
#include "tests/agent/http/AppAgentStateSupport.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace test {

class AppAgentOverLoopback : public ::testing::Test {
protected:
    AppAgentOverLoopback() : client(delegate, controllerAt(controller), analyticsAt(controller), clientLog) {}
    ~AppAgentOverLoopback() override { stopAgent(); }

    // An agent on the records of parts; a running one is stopped first.
    void startAgent() {
        stopAgent();
        agent = parts.makeAgent(client, log);
    }

    // As the SDK layer stops an agent: completions are dropped from then on, then every exchange
    // in flight is cancelled.
    void stopAgent() {
        if (agent) {
            delegate.setStopped(true);
            agent->cancelHttpRequests();
            agent.reset();
            delegate.setStopped(false);
        }
    }

    // Runs send under the agent lock (it builds a request and sends it from its slot), waits for
    // the exchange's completion and returns the body the stand-in received.
    template <class Body, class Send>
    Body exchange(Send send) {
        const std::size_t sent = controller.requestCount();
        {
            agent::ExclusiveAgentLock hold(delegate.lock);
            send();
        }
        EXPECT_TRUE(delegate.waitForCompletions(++completions));
        Body body;
        EXPECT_TRUE(controller.requests().at(sent).parseBody(body));
        return body;
    }

    CapturingLogger clientLog;
    AgentLockDelegate delegate;
    ControllerStandIn controller;
    agent::http::Client client;
    AppAgentStateParts parts;
    CapturingLogger* log = nullptr;
    std::unique_ptr<agent::AppAgent> agent;
    std::size_t completions = 0;
};

}  // namespace test
}  // namespace vln
