#pragma once

#include <cstdint>
#include <memory>

#include "agent/core/AppAgentDelegate.h"
#include "agent/http/ResponsePayload.h"

namespace vln {
namespace sdk {

class NativeAgent;

// How the agent core and the HTTP transport call back into one native agent. It holds no lock
// of its own: each call takes whatever its agent operation takes.
class NativeDelegate : public agent::AppAgentDelegate, public agent::http::ResponseDelegate {
public:
    explicit NativeDelegate(NativeAgent& agent) : agent_(agent) {}
    NativeDelegate(const NativeDelegate&) = delete;
    NativeDelegate& operator=(const NativeDelegate&) = delete;

    void timeSkewChanged(std::int64_t skew) const override;
    void agentInitialized() const override;
    // The SDK takes no call-graph samples of its own.
    void performCallGraphSampling() const override {}
    // The core now works on a new state: the agent's custom metrics must be declared to it.
    void reset() const override;
    // A disabled core refuses the agent's work by itself; nothing to change here.
    void agentDisabled() const override {}
    // The SDK keeps no naming decisions that could go stale.
    void customPocoRulesUpdated() const override {}
    // The core purges an abandoned transaction.
    void dropBusinessTransaction(void* txContext) const override;

    void responseReceived(const std::shared_ptr<agent::http::ResponsePayload>& payload) const override;

private:
    NativeAgent& agent_;
};

}  // namespace sdk
}  // namespace vln
