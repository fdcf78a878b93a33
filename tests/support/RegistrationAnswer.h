#pragma once

#include <string>

#include "AppAgentConfigRequest.pb.h"

namespace vln {
namespace test {

// Where a node without ids sends its first configuration request.
inline const std::string kFirstConfigPath = "/controller/instance/0/applicationConfiguration_PB_2";

// The controller's successful answer to a node's first configuration request: the ids of
// application 11, tier 22 and node 33, and machine 44, which names the node's instance in
// the paths of its later requests.
velanor::pb::Agent::AgentConfigResponse registrationAnswer();

}  // namespace test
}  // namespace vln
