#pragma once

#include <string>

namespace vln {
namespace agent {

// The exit point types the agent knows by name; every other text is EXIT_OTHER.
enum ExitPointType {
    EXIT_DB = 0,
    EXIT_CACHE = 1,
    EXIT_HTTP = 2,
    EXIT_JMS = 3,
    EXIT_WEBSPHERE_MQ = 4,
    EXIT_RABBITMQ = 5,
    EXIT_DOTNET_MESSAGING = 6,
    EXIT_WCF = 7,
    EXIT_WEB_SERVICE = 8,
    EXIT_CUSTOM = 9,
    EXIT_OTHER = 10,
};

// Exact, case-sensitive: "http" is EXIT_OTHER.
ExitPointType getExitPointType(const std::string& exitPointType);

// True for the message queues whose correlation travels with the message: "JMS" and
// "WEBSPHERE_MQ" only.
bool isExitPointMessageBased(const std::string& exitPointType);

}  // namespace agent
}  // namespace vln
