#include "agent/app/AppAgent.h"
#include "agent/core/AppAgentState.h"
#include "agent/transactions/InstrumentationDecision.h"

namespace vln {
namespace agent {

std::pair<bool, std::string> AppAgent::shouldInstrumentFunction(const utf8::string& entryPointType,
                                                                const InstrumentationMethodBase& method,
                                                                AgentLockHeld) const {
    const std::shared_ptr<AppAgentState> state = appAgentState();
    if (!state->enabled) {
        return {false, std::string()};
    }
    // The rules current now, kept for this decision even when the controller replaces them.
    const std::shared_ptr<const velanor::pb::Config::RuleArr> rules = state->namingRules.getNamingRules();
    return InstrumentationDecision(logger()).shouldInstrument(rules.get(), entryPointType.data(), method);
}

}  // namespace agent
}  // namespace vln
