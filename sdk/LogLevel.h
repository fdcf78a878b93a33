#pragma once

#include "agent/core/Logger.h"

namespace vln {
namespace sdk {

// The SDK logs with the agent core's levels; the public vln_config_log_level uses the same
// numbers, so values pass between the three unchanged.
using LogLevel = agent::LogLevel;

}  // namespace sdk
}  // namespace vln
