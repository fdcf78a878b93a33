#pragma once

#include <string>

#include "agent/core/Logger.h"

namespace vln {
namespace agent {

// A new random version-4 UUID (RFC 4122 variant) in its 36-character lower-case text form,
// drawn from the calling thread's own generator, which the operating system's random device
// seeds on the thread's first call (and again in a forked child). A device that cannot be
// opened or read at seeding is logged and the std::system_error is thrown on; the next call
// tries to seed again.
std::string generateGuid(Logger const& logger);

}  // namespace agent
}  // namespace vln
