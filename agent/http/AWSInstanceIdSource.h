#pragma once

#include <chrono>
#include <string>

#include "agent/core/CloudInstanceIdSource.h"
#include "agent/core/Loggable.h"

namespace vln {
namespace agent {
namespace http {

// Asks the cloud provider's instance-metadata service for the instance id of the host, with a
// one-off HTTP client that has nothing but a time-out: no proxy, no credentials, no headers
// of its own. Every failure is logged and gives an empty id.
class AWSInstanceIdSource final : public platform::CloudInstanceIdSource, private Loggable {
public:
    // The service at its fixed link-local address.
    explicit AWSInstanceIdSource(Logger& logger);
    // The service at another base address, "scheme://host[:port]".
    AWSInstanceIdSource(Logger& logger, const std::string& serviceAddress);

    std::string instanceId(std::chrono::milliseconds timeout) const override;

private:
    const std::string uri_;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
