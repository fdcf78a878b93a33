#pragma once

#include "agent/core/AgentDelegate.h"

namespace vln {
namespace agent {

// The application agent's calls back into the layer that hosts it.
class AppAgentDelegate : public AgentDelegate {
public:
    // The custom naming rules of the transaction entry point "POCO" changed; a host that
    // caches naming decisions drops them.
    virtual void customPocoRulesUpdated() const = 0;
};

}  // namespace agent
}  // namespace vln
