#pragma once

#include "tests/support/TestAgentState.h"

namespace vln {
namespace test {

// An enabled agent state of tier 5: the state of a registered agent, as the metric containers
// of its transactions and backends see it.
class EnabledAgentState : public TestAgentState {
public:
    static constexpr std::int64_t kTierId = 5;

    EnabledAgentState() {
        enabled = true;
        agentIdentity->componentId = kTierId;
    }
};

}  // namespace test
}  // namespace vln
