#pragma once

// A protobuf request kind built on the framework's templates for a real base agent state, and
// delegates and handles that record what they are asked, for tests of the common completion
// and of the sessions.

#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppAgentMetricData.pb.h"
#include "agent/core/AgentDelegate.h"
#include "agent/http/AgentControllerSession.h"
#include "agent/http/AgentStateParts.h"
#include "agent/http/BaseProtobufRequest.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/RequestSlot.h"
#include "agent/metrics/MetricRegistry.h"

namespace vln {
namespace test {

// A real base agent state on a logger and clock of the test's, which outlive it as the agent's
// own outlive every state the agent replaces.
class AgentStateOf : public agent::AgentState {
public:
    static constexpr std::uint64_t kMaxEventsPerWindow = 100;

    AgentStateOf(agent::Logger& logger, const agent::Clock& clock)
        : agent::AgentState(agent::http::AgentStateParts(), logger, kMaxEventsPerWindow, clock) {}

    void collectMetricContainers(std::list<agent::metrics::MetricContainer*>& containers) const override {
        metricRegistry->collectMetricContainers(containers);
    }
};

class RecordingAgentDelegate : public agent::AgentDelegate {
public:
    void timeSkewChanged(std::int64_t skew) const override { skews.push_back(skew); }
    void agentInitialized() const override {}
    void performCallGraphSampling() const override {}
    void reset() const override {}
    void agentDisabled() const override {}

    mutable std::vector<std::int64_t> skews;
};

// What the handlers of a test kind were called with.
struct HandlerCalls {
    int aborts = 0;
    std::vector<int> errors;
    std::vector<std::string> softFailures;  // the status messages
    int successes = 0;
    bool throwFromHandlers = false;
};

// A protobuf kind that lives in the metric data slot and records its handler calls. Each
// handler empties the slot, as every real kind does.
template <class Response>
class TestProtobufKind
    : public agent::http::BaseProtobufRequest<velanor::pb::Agent::MetricDataRequest, Response, agent::AgentState> {
    using Base = agent::http::BaseProtobufRequest<velanor::pb::Agent::MetricDataRequest, Response, agent::AgentState>;

public:
    TestProtobufKind(const agent::AgentDelegate& delegate, const std::shared_ptr<agent::AgentState>& state,
                     HandlerCalls& calls)
        : Base(delegate, state, agent::http::kMetricDataKind.method,
               agent::http::kMetricDataKind.path(state->session->instanceId)),
          calls_(calls) {
        this->request.set_nodeid(7);
        this->request.set_skewadjustedtimestamp(42);
        this->logRequest();
    }

    const std::string& name() const override { return name_; }
    int receiver() const override { return agent::http::CONTROLLER; }

protected:
    using typename Base::Session;

    void onAbort(const std::shared_ptr<agent::AgentState>& state) const override {
        ++calls_.aborts;
        Base::onAbort(state);
    }
    void onError(Session& session, int status) const override {
        agent::http::RequestReset reset(session.metricDataSlot);
        calls_.errors.push_back(status);
        maybeThrow();
    }
    void onSoftFailure(Session& session, const Response& response) const override {
        agent::http::RequestReset reset(session.metricDataSlot);
        calls_.softFailures.push_back(response.statusmessage());
        maybeThrow();
    }
    void onSuccess(agent::AgentState& state, const Response&) const override {
        agent::http::RequestReset reset(state.session->metricDataSlot);
        ++calls_.successes;
        maybeThrow();
    }

private:
    void maybeThrow() const {
        if (calls_.throwFromHandlers) {
            throw std::runtime_error("handler failed");
        }
    }

    inline static const std::string name_ = agent::http::kMetricDataKind.name;
    HandlerCalls& calls_;
};

// A pending-request handle that only records what is asked of it.
class FakePendingRequest : public agent::http::PendingRequest {
public:
    FakePendingRequest(std::string name, std::vector<std::string>& events) : name_(std::move(name)), events_(events) {}
    void doAbort() override { events_.push_back("abort " + name_); }
    void doWait() override { events_.push_back("wait " + name_); }

private:
    const std::string name_;
    std::vector<std::string>& events_;
};

}  // namespace test
}  // namespace vln
