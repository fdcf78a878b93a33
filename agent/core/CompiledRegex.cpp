#include "agent/core/CompiledRegex.h"

#include "agent/concurrency/ForkGate.h"

namespace vln {
namespace agent {

boost::regex compileRegex(const std::string& pattern, boost::regex::flag_type flags) {
    // Whether or not a child's gate lets it use the logging core, the compile goes on: only
    // a fork in this process's future is kept out of it.
    const ForkGate gate;
    return boost::regex(pattern, flags);
}

}  // namespace agent
}  // namespace vln
