#pragma once

#include <string>

#include "agent/core/Logger.h"

namespace velanor {
namespace pb {
namespace Agent {
class AgentConfigRequest;
}  // namespace Agent
}  // namespace pb
}  // namespace velanor

namespace vln {
namespace agent {

struct AppAgentConfig;
struct AppAgentInfo;
class SensitiveDataFilterManager;

namespace platform {
class OSInfo;
}  // namespace platform

namespace http {

// The description of the node that a configuration request carries: the agent type and the
// features asked for always, the node's names and metadata in a registration's first request.
void populateAgentInfo(const Logger& logger, const AppAgentInfo& info, const AppAgentConfig& config, bool first,
                       velanor::pb::Agent::AgentConfigRequest& request);

// The host and the process, for a registration's first request. Environment values leave the
// process only as the sensitive-data filters let them, never when the variable's name says it
// holds a secret (namesSecret), and never with the password of a URL they carry.
void populateEnvironmentInfo(const platform::OSInfo& osInfo, const SensitiveDataFilterManager& filters,
                             velanor::pb::Agent::AgentConfigRequest& request);

// The configured unique host id; else the variable UNIQUE_HOST_ID, when set even if empty;
// else the host information's own.
std::string getUniqueHostID(const Logger& logger, const AppAgentInfo& info, const platform::OSInfo& osInfo);

}  // namespace http
}  // namespace agent
}  // namespace vln
