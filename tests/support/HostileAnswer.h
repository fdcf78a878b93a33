#pragma once

#include <cstddef>

#include "AppAgentConfigRequest.pb.h"

namespace vln {
namespace test {

// The registration answer of registrationAnswer() from a hostile controller: every text the
// agent would keep, in every message the answer can hold (one element of each list), is one
// byte longer than its bound; the texts below are hugeBytes long; and every node property
// limit is -1. The identity stays valid, so that the agent takes the rest.
// Huge: a transaction name, a naming-rule pattern, a backend rule name, an error-ignore pattern,
// the page script template and the value of a node property.
velanor::pb::Agent::AgentConfigResponse hostileAnswer(std::size_t hugeBytes);

}  // namespace test
}  // namespace vln
