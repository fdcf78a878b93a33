#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velanor {
namespace pb {
namespace Agent {
class AgentConfigRequest;
class AgentConfigResponse;
}  // namespace Agent
}  // namespace pb
}  // namespace velanor

namespace vln {
namespace agent {
namespace http {

// The time stamp of each configuration section the agent holds, one per section, -1 until a
// configuration response carried the section. Every later configuration request reports them,
// so that the controller answers with the sections that changed since.
using ConfigSectionTimestamps = std::array<std::int64_t, 19>;

// Writes the stamps a later request reports: each one above 0 in its field, and the exit-call
// configuration's stamp always, in the exit-call information the request then carries.
void populateTimestampsIn(const ConfigSectionTimestamps& timestamps, velanor::pb::Agent::AgentConfigRequest& request);

// Takes the stamps of the sections the response carries. Most are kept only when above 0; the
// exit-call and transaction-match-point stamps whatever their value; the process snapshot
// requests' stamp only rises.
void updateTimestampsFrom(const velanor::pb::Agent::AgentConfigResponse& response, ConfigSectionTimestamps& timestamps);

}  // namespace http
}  // namespace agent
}  // namespace vln
