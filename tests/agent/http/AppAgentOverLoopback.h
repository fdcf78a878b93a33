#pragma once

// An application agent whose requests go through the real transport to a controller stand-in on
// loopback; completions run under the agent lock, as the SDK layer runs them.

#include <chrono>
#include <cstddef>
#include <memory>

#include <gtest/gtest.h>

#include "agent/app/AppAgent.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/Client.h"
#include "agent/http/RequestSlot.h"
#include "tests/agent/http/AgentLockDelegate.h"
#include "tests/agent/http/AppAgentStateSupport.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace test {

// Where these agents, whose node has no id yet, send their objects registrations.
inline constexpr char kObjectsPath[] = "/controller/instance/0/btregistration_PB_2";

class AppAgentOverLoopback : public ::testing::Test {
protected:
    explicit AppAgentOverLoopback(std::chrono::microseconds timeout = agent::http::Client::kDefaultTimeout)
        : client(delegate, controllerAt(controller), analyticsAt(controller), clientLog, timeout) {}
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

// A started agent whose state the test changes directly, and one of its timed senders with the
// session slot its exchange occupies.
template <class Body>
class TimedSenderOverLoopback : public AppAgentOverLoopback {
protected:
    using Sender = void (agent::AppAgent::*)(agent::AgentLockExclusive) const;
    using Slot = agent::http::RequestSlot agent::http::AppAgentControllerSession::*;

    TimedSenderOverLoopback(Sender sender, Slot slot) : sender_(sender), slot_(slot) {
        startAgent();
        state = agent->appAgentState();
    }

    void enable() {
        agent::ExclusiveAgentLock hold(delegate.lock);
        state->enabled = true;
    }

    // Runs the sender as the scheduler does, under the exclusive agent lock.
    void runSender() {
        agent::ExclusiveAgentLock hold(delegate.lock);
        ((*agent).*sender_)(agent::AgentLockExclusive(hold));
    }

    // Runs the sender, waits for its exchange to complete and returns the body received.
    Body send() {
        const std::size_t sent = controller.requestCount();
        runSender();
        EXPECT_TRUE(controller.waitForRequests(sent + 1));
        EXPECT_TRUE(delegate.waitForCompletions(++completions));
        Body body;
        EXPECT_TRUE(controller.requests().at(sent).parseBody(body));
        return body;
    }

    bool inFlight() {
        agent::ExclusiveAgentLock hold(delegate.lock);
        return (state->appAgentSession().*slot_).inFlight();
    }

    std::shared_ptr<agent::AppAgentState> state;

private:
    const Sender sender_;
    const Slot slot_;
};

}  // namespace test
}  // namespace vln
