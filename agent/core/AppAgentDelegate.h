#pragma once

#include "agent/core/AgentDelegate.h"

namespace vln {
namespace agent {

// The application agent's calls back into the layer that hosts it.
class AppAgentDelegate : public AgentDelegate {
public:
    // The purge checker gave up on the running request of this transaction context: the host
    // forgets it without stopping it, so nothing of it is reported. Called without any lock of
    // the core held.
    virtual void dropBusinessTransaction(void* context) const = 0;
    // The custom naming rules of the transaction entry point "POCO" changed; a host that
    // caches naming decisions drops them.
    virtual void customPocoRulesUpdated() const = 0;
    // A slow request of this transaction context has just started its snapshot: a host that
    // samples call graphs of running requests samples this one now. Called on the state's own
    // scheduler thread, without the agent lock. Hosts that sample nothing keep this default.
    virtual void performCallgraphSamplingAsync(void* /*context*/) const {}
};

}  // namespace agent
}  // namespace vln
