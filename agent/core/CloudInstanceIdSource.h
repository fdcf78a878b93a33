#pragma once

#include <chrono>
#include <string>

namespace vln {
namespace agent {
namespace platform {

// Finds the cloud instance id of the host. The lookup needs the HTTP library, which the agent
// core does not link, so the transport layer provides the implementation and the core only
// asks through this interface.
class CloudInstanceIdSource {
public:
    virtual ~CloudInstanceIdSource() = default;

    // Blocks the calling thread until the lookup has ended; an empty text when no id was found.
    virtual std::string instanceId(std::chrono::milliseconds timeout) const = 0;
};

}  // namespace platform
}  // namespace agent
}  // namespace vln
