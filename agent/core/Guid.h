#pragma once

#include <string>

#include "agent/core/Logger.h"

namespace vln {
namespace agent {

// A new random version-4 UUID (RFC 4122 variant) in its 36-character lower-case text form,
// from the operating system's random device. A device that cannot be opened or read is
// logged and the std::system_error is thrown on; a failed open is tried again next call.
std::string generateGuid(Logger const& logger);

}  // namespace agent
}  // namespace vln
